// The process's standard streams.
#pragma once

namespace platform {

// True when standard error leads nowhere: the descriptor is closed or open on
// the null device. A terminal, pipe or file counts as a place to write.
bool standard_error_discarded();

}  // namespace platform
