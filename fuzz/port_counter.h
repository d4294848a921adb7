// The fuzz targets' stand-in for the processor's port output: a host process
// may not execute `out`, so targets that run the entry link this PortWrite8,
// which only counts the writes.
#pragma once

#include <cstdint>

uint64_t PortWriteCount();
