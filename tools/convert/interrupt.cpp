/*
 * Blocks the stop signals and takes them with sigwait in a detached thread, which ends the process
 * from ordinary code, free of a signal handler's limits.
 */
#include "interrupt.h"
#include "png-write.h"

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

sigset_t stop_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	return set;
}

void wait_for_signal()
{
	const sigset_t set = stop_signals();
	int signal = 0;
	while (sigwait(&set, &signal) != 0) {
	}
	// Must come before _exit, which runs no destructors or exit handlers that could clean up.
	abandon_atomic_writes();
	/* Not through stdio: the main thread may hold its lock. */
	const char *text = signal == SIGTERM ? "\nlensfold-convert: terminated\n" : "\nlensfold-convert: interrupted\n";
	const ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
	(void)ignored;
	// SIGINT gives 130, SIGTERM 143.
	_exit(128 + signal);
}

} // namespace

void interrupt_start()
{
	const sigset_t set = stop_signals();
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	std::thread(wait_for_signal).detach();
}
