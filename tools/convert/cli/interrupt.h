/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The converter stopped from outside: Ctrl-C, SIGTERM, SIGHUP (the terminal closed), SIGQUIT, a
 * pipe its output or messages go to closed (SIGPIPE), the X display lost, a crash. It stops
 * within moments at any point, also in the middle of decoding, rendering or encoding one large
 * picture, where no flag is ever looked at: the files being written are abandoned (their
 * temporaries removed, so nothing partial is left and nothing new appears under their final
 * names), a line on stderr says why, and the process ends with 128 + the signal's number, as
 * shells report it (130, 143, 129, 131, 141), or 5 for the display. A crash for any other reason
 * keeps its signal. */

/* Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread, and so in every thread
 * started after it (libobs's, the driver's, the decoder's), and starts the thread that waits for
 * them; a signal the parent ignored stays ignored. Handles SIGPIPE and crashes where they happen.
 * Opens /dev/null onto a standard stream the parent closed. Call first in main, before any other
 * thread exists. */
void interrupt_start();

/* Ends the process as above when the X server goes away: watches a connection of its own and
 * takes Xlib's fatal I/O errors on every connection. Call once DISPLAY is known to work. */
void watch_x_display();
