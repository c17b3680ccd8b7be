// The descriptor registry and a small event loop over select().
//
// Descriptors 0..1023 can be watched for reading, writing or both; others
// are refused. A descriptor may carry a callback with a context pointer
// (net_watch): net_run_once waits at most the time-out, then calls the
// callback of every ready descriptor in descriptor order. Descriptors
// without a callback (fdset_add) are polled by their owner afterwards with
// fdset_ready and fdset_writable, which report what the last wait saw. One
// registry exists per process; it runs on the main thread only.
#pragma once

constexpr int kNetRegistrySize = 1024;  // descriptors 0..1023
constexpr int NET_READ = 1;
constexpr int NET_WRITE = 2;

// callback(fd, NET_READ and/or NET_WRITE as they fired, context).
using NetCallback = void (*)(int fd, int fired, void* context);

// Watches fd for the events in mask and calls back when they fire. Watching
// again replaces the mask, the callback and the context.
void net_watch(int fd, int mask, NetCallback callback, void* context);
// Stops every kind of watching of fd and forgets its callback.
void net_unwatch(int fd);
// Waits at most timeout_micros for a watched descriptor, then calls the
// callbacks of the ready ones. The number of ready descriptors, 0 on time-out,
// -1 on a select error (nothing is then reported ready).
int net_run_once(long timeout_micros);

// ---- Plain watching, for owners that poll after the wait -------------------
void fdset_clear();
void fdset_add(int fd);
// Stops both kinds of watching (and the callback, as net_unwatch).
void fdset_remove(int fd);
bool fdset_ready(int fd);
// Write watching, for sockets that hold unsent bytes: the wait also ends when
// the socket can take more, and fdset_writable reports it afterwards.
void fdset_watch_write(int fd, bool on);
bool fdset_writable(int fd);
// Read watching alone (fdset_add / fdset_remove set and clear it with the
// rest): a socket its owner will not read for now stays out of the read set,
// so that the wait sleeps instead of waking for it pass after pass.
void fdset_watch_read(int fd, bool on);
bool fdset_watched(int fd);
