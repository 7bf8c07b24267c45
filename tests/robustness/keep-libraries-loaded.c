/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Linked into the test executables of the sanitizer build only. libobs unloads its graphics
 * module, Mesa and LLVM, and the plug-ins at shutdown; LeakSanitizer reports at process exit,
 * when their code is gone, so the stacks of what they still hold show as "<unknown module>"
 * and no suppression can name them. Keeping every library loaded keeps the stacks readable,
 * so that leaks of our own code are reported and those of the drivers can be suppressed. */

int dlclose(void *handle)
{
	(void)handle;
	return 0;
}
