#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace tarnwick {

void name_this_thread(std::string_view name) {
    const std::string cut(name.substr(0, 15));
    (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

}  // namespace tarnwick
