/* The converter's option table against what it drives: --help documents every option it parses,
 * and an option that takes one value refuses a second one instead of letting it win. */

#include "options.h"

#include <gtest/gtest.h>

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
		{"--codec", "hevc"},    {"--crf", "20"},     {"--bitrate", "40M"},     {"--preset", "slow"},
		{"--fps", "30"},        {"--audio", "none"}, {"--engine", "cpu"},      {"--from", "1.5"},
		{"--to", "00:01:02.5"}, {"--jobs", "3"},     {"--concat", "list.txt"}, {"--stabilize", "1.5"},
		{"--motion", "camm"},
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
		const std::string left = std::string("\n  ") + (o.short_name ? std::string(o.short_name) + ", " : "") +
					 o.name + (o.argument.empty() ? "" : " " + o.argument) + " ";
		EXPECT_NE(help.find(left), std::string::npos) << o.name;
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

} // namespace
