// An XCB reply freed when it goes out of scope.
#pragma once

#include <cstdlib>

namespace tarnwick::gui::glass {

template <class T>
struct XcbReply {
    T* p = nullptr;
    ~XcbReply() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

}  // namespace tarnwick::gui::glass
