// Names the calling thread as top -H, ps -L and profilers show it.
#pragma once

#include <string_view>

namespace solbrane {

// The system keeps at most 15 bytes of a thread's name: a longer one is cut, never refused.
void nameThisThread(std::string_view name);

}  // namespace solbrane
