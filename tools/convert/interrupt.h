#pragma once

/* Ctrl-C and SIGTERM for the converter: they stop it within moments at any point, also in the
 * middle of decoding, rendering or encoding one large picture, where no flag is ever looked at.
 * A thread of its own takes the signals, abandons the file being written (its temporary is
 * removed, so nothing partial is left and nothing new appears under its final name) and ends
 * the process with 128 + the signal's number, as shells report it. */

/* Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started after it
 * (libobs's, the driver's, the decoder's), and starts the thread that waits for them. Call first
 * in main, before any other thread exists. */
void interrupt_start();
