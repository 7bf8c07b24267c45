/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "vendor.h"

#include <string.h>

void warn_unless_nvidia(FILE *out, const char *vendor)
{
	/* Case-sensitive on purpose: NVIDIA's drivers report "NVIDIA Corporation", and a vendor
	   text that only mentions the name in another case is some other driver. */
	if (strstr(vendor, "NVIDIA"))
		return;
	fprintf(out, "WARNING: Your system is not configured to use NVIDIA GPU by default, vendor is %s.\n", vendor);
}
