#include "core/thread_name.h"

#include <pthread.h>

#include <string>

namespace solbrane {

void nameThisThread(std::string_view name) {
  constexpr std::size_t kMaxNameBytes = 15;
  const std::string kept(name.substr(0, kMaxNameBytes));
  (void)pthread_setname_np(pthread_self(), kept.c_str());  // only a label: nothing to handle
}

}  // namespace solbrane
