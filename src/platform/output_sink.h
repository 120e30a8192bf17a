// Where standard output's bytes go: what each platform gives the shared text-mode stream.
#pragma once

#include <cstddef>

// Called once, before the first byte: puts the standard handles into the modes the stream needs.
void sink_start();
// Writes the bytes as they are, or as many as the reader takes before it goes away.
void sink_write(const char* data, std::size_t length);
// Called once, when a reply needs more than one write.
void sink_large_reply();
