// Work spread over the CPUs merge may use: reading and parsing a hundred
// thousand documents is the same work for each, none waiting on another.
#ifndef MACHINE_PARALLEL_H
#define MACHINE_PARALLEL_H

#include <cstddef>
#include <functional>

// Calls work(i) once for every i below n, on as many threads as this
// process may use CPUs (at most n, the calling thread one of them); each
// takes the next i when it has finished one, so a slow document holds up
// no other. Returns once every call has returned. A thread that cannot be
// started leaves its share to the others.
void eachindex(size_t n, const std::function<void(size_t)> &work);

#endif
