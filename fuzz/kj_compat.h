// Force-included (-include) in the clang fuzz build only. In C++20 mode Cap'n Proto's
// kj/string.h leaves out operator==/!= (const char*, const StringPtr&), counting on reversed
// comparison candidates; clang follows the rule that a class declaring both == and != gets no
// reversed ==, so capnp/blob.h would not compile. The two operators are put back here.
#pragma once
#ifdef __cplusplus
#include <kj/string.h>
#if __cpp_impl_three_way_comparison
namespace kj {
// StringPtr(a), not a: with a bare pointer each would call itself.
inline bool operator==(const char* a, const StringPtr& b) {
    return StringPtr(a) == b;
}
inline bool operator!=(const char* a, const StringPtr& b) {
    return StringPtr(a) != b;
}
}  // namespace kj
#endif
#endif
