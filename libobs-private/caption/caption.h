/* SPDX-License-Identifier: GPL-2.0-or-later */
/* obs-internal.h includes this header, which libobs does not install; nothing in it is needed here. */
