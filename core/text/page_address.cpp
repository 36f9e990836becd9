#include "core/text/page_address.h"

#include "base/unicode.h"

namespace tarnwick::page_address {

namespace {

std::string_view without_query(std::string_view part) {
    if (auto q = part.find('?'); q != std::string_view::npos) part = part.substr(0, q);
    while (!part.empty() && part.back() == '/') part.remove_suffix(1);
    return part;
}

}  // namespace

std::string page_address_key(std::string_view address) {
    const std::string_view a = text::trim_ws(address);
    const std::size_t hash = a.find('#');
    std::string key(without_query(a.substr(0, hash)));
    if (hash == std::string_view::npos) return key;
    const std::string_view fragment = without_query(a.substr(hash + 1));
    if (fragment.empty()) return key;
    key += '#';
    key += fragment;
    return key;
}

}  // namespace tarnwick::page_address
