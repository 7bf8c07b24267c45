/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "interrupt.h"
#include "atomic-file.h"
#include "options.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

/* The signals that stop the converter, with the word it says; a shell reports 128 + the number. */
struct stop_signal {
	int number;
	const char *text;
};
const stop_signal stop_signals[] = {
	{SIGINT, "\nlensfold-convert: interrupted\n"},
	{SIGTERM, "\nlensfold-convert: terminated\n"},
	{SIGHUP, "\nlensfold-convert: hung up\n"},
	{SIGQUIT, "\nlensfold-convert: quit\n"},
	{SIGPIPE, "\nlensfold-convert: broken pipe: its output or messages go nowhere\n"},
};
const char display_gone_text[] = "\nlensfold-convert: the X display went away (its X server ended or the "
				 "connection broke)\n";

/* Removes what is being written, says why (not through stdio: another thread may hold its lock)
 * and ends the process at once. Async-signal-safe. */
[[noreturn]] void end_now(const char *text, int status)
{
	/* Once: a lost display may be seen by two threads at a time. */
	static std::atomic<bool> ending{false};
	if (ending.exchange(true)) {
		for (;;)
			pause();
	}
	abandon_atomic_writes();
	const ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
	(void)ignored;
	_exit(status);
}

bool ignored_by_parent(int signal)
{
	struct sigaction old;
	return sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

/* The signals a thread of its own waits for: those every thread blocks. SIGPIPE is not among
 * them, since the kernel sends it to the thread that wrote. A signal the parent had ignored (as
 * nohup does for SIGHUP) stays ignored. */
sigset_t waited_signals()
{
	sigset_t set;
	sigemptyset(&set);
	for (const stop_signal &s : stop_signals) {
		if (s.number != SIGPIPE && !ignored_by_parent(s.number))
			sigaddset(&set, s.number);
	}
	return set;
}

void wait_for_signal(sigset_t set)
{
	int signal = 0;
	while (sigwait(&set, &signal) != 0) {
	}
	for (const stop_signal &s : stop_signals) {
		if (s.number == signal)
			end_now(s.text, 128 + signal);
	}
	end_now("\nlensfold-convert: stopped\n", 128 + signal);
}

/* The socket of a connection to the X server of its own, which nothing else uses: it turns
 * readable with end of file when the server goes away. -1 until watched. */
volatile sig_atomic_t watch_fd = -1;

/* Whether the X server went away, waiting up to timeout_ms for it: when the server ends, the
 * kernel closes its connections one after the other, and a thread waiting on another one may be
 * woken (and crash) before this one is closed. */
bool display_gone(int timeout_ms)
{
	if (watch_fd < 0)
		return false;
	pollfd p = {watch_fd, POLLIN, 0};
	char byte;
	return poll(&p, 1, timeout_ms) == 1 &&
	       ((p.revents & (POLLHUP | POLLERR)) || recv(watch_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
}

void on_broken_pipe(int)
{
	/* Writing to the X server's connection after it ended raises SIGPIPE too. */
	if (display_gone(100))
		end_now(display_gone_text, exit_environment);
	end_now(stop_signals[4].text, 128 + SIGPIPE);
}

/* A crash: the temporaries are removed first. A crash because the X connection broke (libobs's
 * hotkey thread reads the keyboard state and does not check for a lost server) is the display's
 * loss; any other goes on to the handler there was before, or the default. */
struct sigaction crash_before[NSIG];
const int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void on_crash(int signal, siginfo_t *info, void *)
{
	if (display_gone(200))
		end_now(display_gone_text, exit_environment);
	abandon_atomic_writes();
	/* A fault returns to the faulting instruction, which now goes to the handler there was
	 * before (a sanitizer's, say) with its own context. A signal sent by a process, or a fault
	 * with no handler before, is sent again with the default action, to end the process as the
	 * signal does. */
	const struct sigaction &before = crash_before[signal];
	const bool handled_before = (before.sa_flags & SA_SIGINFO) ||
				    (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN);
	if (info->si_code > 0 && handled_before) {
		sigaction(signal, &before, nullptr);
		return;
	}
	::signal(signal, SIG_DFL);
	raise(signal);
}

int on_x_io_error(Display *)
{
	end_now(display_gone_text, exit_environment);
}

void watch_display(Display *display)
{
	pollfd p = {ConnectionNumber(display), POLLIN, 0};
	for (;;) {
		if (poll(&p, 1, -1) < 0 && errno != EINTR)
			return;
		/* Reading at the end of the connection calls on_x_io_error; anything else the server sent
		 * (a keyboard mapping notice, which goes to every client) is read and dropped. */
		while (XPending(display)) {
			XEvent event;
			XNextEvent(display, &event);
		}
	}
}

} // namespace

void interrupt_start()
{
	/* A stream the parent closed would be the next file opened, and messages would go into it. */
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
			const int null = open("/dev/null", O_RDWR);
			if (null >= 0 && null != fd) {
				dup2(null, fd);
				close(null);
			}
		}
	}

	const sigset_t set = waited_signals();
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	std::thread(wait_for_signal, set).detach();

	struct sigaction action = {};
	sigemptyset(&action.sa_mask);
	if (!ignored_by_parent(SIGPIPE)) {
		action.sa_handler = on_broken_pipe;
		sigaction(SIGPIPE, &action, nullptr);
	}
	action.sa_sigaction = on_crash;
	action.sa_flags = SA_SIGINFO;
	for (const int signal : crash_signals)
		sigaction(signal, &action, &crash_before[signal]);
}

void watch_x_display()
{
	XSetIOErrorHandler(on_x_io_error);
	Display *display = XOpenDisplay(nullptr);
	if (!display)
		return;
	watch_fd = ConnectionNumber(display);
	std::thread(watch_display, display).detach();
}
