/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The converter's option table against what it drives: --help documents every option it parses,
 * and an option that takes one value refuses a second one instead of letting it win. */

#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

/* Whether the arguments are taken (the status is exit_usage when not). */
bool parse(std::vector<std::string> args, convert_options &out, std::string &error)
{
	args.insert(args.begin(), "lensfold-convert");
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	const int status = parse_arguments(int(argv.size()), argv.data(), out, error);
	EXPECT_TRUE(status == exit_ok || status == exit_usage) << status;
	return status == exit_ok;
}

/* A value each option takes. */
std::string sample_value(const option_def &o)
{
	static const std::map<std::string, std::string> values = {
		{"--codec", "hevc"},    {"--crf", "20"},        {"--bitrate", "40M"}, {"--preset", "slow"},
		{"--fps", "30"},        {"--audio", "none"},    {"--engine", "cpu"},  {"--from", "1.5"},
		{"--chroma", "keep"},   {"--to", "00:01:02.5"}, {"--jobs", "3"},      {"--concat", "list.txt"},
		{"--stabilize", "1.5"}, {"--motion", "camm"},
	};
	if (o.setting && o.setting->kind == lensfold::setting_kind::toggle)
		return "true";
	if (o.setting && !o.setting->items.empty())
		return o.setting->items.front().value;
	if (o.setting) {
		char number[32];
		snprintf(number, sizeof(number), "%g", o.setting->range.min);
		return number;
	}
	const auto it = values.find(o.name);
	return it != values.end() ? it->second : "file-name";
}

TEST(ConvertOptions, HelpListsEveryOptionOfTheTableAtTheStartOfALine)
{
	const std::string help = usage_text("lensfold-convert");
	for (const option_def &o : option_table()) {
		/* Its text after it, or, for a name too long for the column, on the next line. */
		const std::string left = std::string("\n  ") + (o.short_name ? std::string(o.short_name) + ", " : "") +
					 o.name + (o.argument.empty() ? "" : " " + o.argument);
		EXPECT_TRUE(help.find(left + " ") != std::string::npos || help.find(left + "\n") != std::string::npos)
			<< o.name;
		EXPECT_FALSE(o.help.empty()) << o.name;
	}
}

TEST(ConvertOptions, EveryOptionOfTheTableIsParsedWithAValueItTakes)
{
	for (const option_def &o : option_table()) {
		convert_options out;
		std::string error;
		std::vector<std::string> args = {o.name};
		if (!o.flag)
			args.push_back(sample_value(o));
		EXPECT_TRUE(parse(args, out, error)) << o.name << ": " << error;
		ASSERT_EQ(out.given.size(), 1u) << o.name;
		EXPECT_EQ(out.given[0], &o);
	}
}

TEST(ConvertOptions, AnOptionOfOneValueRefusesASecondNamingIt)
{
	for (const option_def &o : option_table()) {
		if (o.flag || o.repeatable)
			continue;
		const std::string value = sample_value(o);
		for (const char *second : {o.name.c_str(), o.short_name}) {
			if (!second)
				continue;
			convert_options out;
			std::string error;
			EXPECT_FALSE(parse({o.name, value, second, value}, out, error)) << o.name;
			EXPECT_EQ(error, "only one " + std::string(second) + " may be given (\"" + value + "\" and \"" +
						 value + "\")");
		}
	}
	/* Settings files and filter settings apply in order: a later one overrides the earlier. */
	convert_options out;
	std::string error;
	EXPECT_TRUE(
		parse({"--settings", "a.json", "--detail", "2", "--settings", "b.json", "--detail", "3"}, out, error))
		<< error;
	EXPECT_EQ(out.steps.size(), 4u);
}

/* The help a newcomer reads first: within 100 columns, every text apart from its option, every
 * value option's default stated, and the examples of a swapped camera converted for upload. */
TEST(ConvertOptions, HelpFitsAHundredColumnsAndStatesEveryDefault)
{
	const std::string help = usage_text("lensfold-convert");
	size_t from = 0;
	for (size_t nl; (nl = help.find('\n', from)) != std::string::npos; from = nl + 1) {
		const std::string line = help.substr(from, nl - from);
		EXPECT_LT(line.size(), 100u) << line;
		/* An option's line: its name, then two spaces or more before the text, or nothing. */
		if (line.rfind("  -", 0) == 0) {
			const bool alone = line.find("  ", 2) == std::string::npos &&
					   line.find(' ', 2) >= line.rfind(' ');
			const bool apart = line.size() > help_column && line[help_column] != ' ' &&
					   line.substr(help_column - 2, 2) == "  ";
			EXPECT_TRUE(alone || apart) << line;
		}
	}
	/* Options whose value has no default: where to write or read, and the joins' lists. */
	const std::vector<std::string> no_default = {"--output", "--settings", "--export-mesh", "--concat",
						     "--motion-file"};
	for (const option_def &o : option_table()) {
		if (o.flag || std::find(no_default.begin(), no_default.end(), o.name) != no_default.end())
			continue;
		EXPECT_NE(o.help.find("default"), std::string::npos) << o.name << ": " << o.help;
	}
	for (const char *shown : {"--lenses-swapped --detect-circles", "--output-size square", "--eye-height 2880"})
		EXPECT_NE(help.find(shown), std::string::npos) << shown;
}

/* A toggle is a switch: named alone it is on; =false, or a true or false after it, is its value. */
TEST(ConvertOptions, ATogglesOptionIsASwitch)
{
	const struct {
		std::vector<std::string> args;
		const char *value; /* null: refused */
		const char *input;
	} cases[] = {
		{{"--lenses-swapped"}, "true", ""},
		{{"--lenses-swapped", "in.png"}, "true", "in.png"},
		{{"--lenses-swapped=false"}, "false", ""},
		{{"--lenses-swapped=true", "in.png"}, "true", "in.png"},
		{{"--lenses-swapped", "false", "in.png"}, "false", "in.png"},
		{{"--lenses-swapped=yes"}, nullptr, ""},
	};
	for (const auto &c : cases) {
		convert_options out;
		std::string error;
		const bool taken = parse(c.args, out, error);
		EXPECT_EQ(taken, c.value != nullptr) << c.args[0] << ": " << error;
		if (!c.value) {
			EXPECT_EQ(error, "--lenses-swapped: \"yes\" is not one of \"true\", \"false\"");
			continue;
		}
		ASSERT_EQ(out.steps.size(), 1u);
		EXPECT_EQ(out.steps[0].value, c.value);
		EXPECT_EQ(out.input, c.input);
	}
}

TEST(ConvertOptions, AnUnknownOptionNamesTheNearestOne)
{
	const std::pair<const char *, const char *> cases[] = {
		{"--lense-swapped", " (did you mean --lenses-swapped?)"},
		{"--codex", " (did you mean --codec?)"},
		{"--eye-hieght", " (did you mean --eye-height?)"},
		{"--left-circle-center", " (did you mean --left-circle-center-x?)"}, /* two begin so: the nearer */
		{"--print", " (did you mean --print-settings?)"},                    /* the only one it begins */
		{"--colour-space", ""},                                              /* nothing near */
	};
	for (const auto &[name, hint] : cases) {
		convert_options out;
		std::string error;
		EXPECT_FALSE(parse({name}, out, error));
		EXPECT_EQ(error, std::string("unknown option ") + name + hint + " (see --help)");
	}
}

} // namespace
