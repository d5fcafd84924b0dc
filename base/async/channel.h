#pragma once
// Unbuffered hand-off between coroutines: with capacity 0 a send completes only when a
// receiver takes the value. To end a hand-off that is waiting, call cancel() as well as
// close(): close() alone does not wake a send that is already waiting.
#include <asio/error_code.hpp>
#include <asio/experimental/channel.hpp>

namespace ahu::async {

template <class T>
using Channel = asio::experimental::channel<void(asio::error_code, T)>;

}  // namespace ahu::async
