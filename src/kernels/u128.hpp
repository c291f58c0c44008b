// The unsigned 128-bit integer of the generator and of exact size arithmetic.
#pragma once

namespace kovalin {

__extension__ using u128 = unsigned __int128;

} // namespace kovalin
