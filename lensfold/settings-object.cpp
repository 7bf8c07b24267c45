/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The settings table read from a libobs settings object. */

#include "settings-object.h"

namespace lensfold {

input_layout layout_of(obs_data_t *settings)
{
	return layout_of(obs_data_get_string(settings, setting_key(setting_id::vformat)),
			 obs_data_get_string(settings, setting_key(setting_id::sformat)));
}

} // namespace lensfold
