#include "base/tcp/edge_wait.h"

#include <asio/detail/reactor.hpp>
#include <asio/error.hpp>
#include <asio/version.hpp>
#include <stdexcept>
#include <utility>

namespace ahu::tcp {

#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)

static_assert(ASIO_VERSION >= 102200 && ASIO_VERSION < 102300,
              "EdgeWait is built on the epoll reactor of Asio 1.22: check its start_op");

const bool EdgeSocket::kAvailable = true;

// A reactor operation whose "perform" does no I/O: queued while not armed, it is never
// performed at once (the reactor's speculative try finds it not done); once armed, the
// reactor's next event for the descriptor performs it, and it is done.
struct EdgeWait::Op : asio::detail::reactor_op {
  explicit Op(EdgeWait& w) : reactor_op(asio::error_code(), &Op::perform, &Op::complete), wait(w) {}

  static status perform(reactor_op* base) {
    return static_cast<Op*>(base)->armed ? done : not_done;
  }

  static void complete(void* owner, asio::detail::operation* base, const asio::error_code& ec,
                       std::size_t) {
    Op& op = *static_cast<Op*>(base);
    // What the call needs, taken out first: letting go of `keep` may destroy this op.
    std::shared_ptr<void> keep = std::move(op.keep);
    const asio::error_code result = ec ? ec : op.ec_;
    op.pending = false;
    op.armed = false;
    op.ec_ = asio::error_code();
    EdgeWait& wait = op.wait;
    if (owner != nullptr) wait.done_(wait.owner_, result);  // else the io_context is going
  }

  EdgeWait& wait;
  std::shared_ptr<void> keep;
  bool armed = false;
  bool pending = false;
};

EdgeWait::EdgeWait(void* owner, Done done) : owner_(owner), done_(done) {}

EdgeWait::~EdgeWait() = default;

bool EdgeWait::Pending() const { return op_ && op_->pending; }

void EdgeWait::Start(EdgeSocket& socket, std::shared_ptr<void> keep) {
  if (!op_) op_ = std::make_unique<Op>(*this);
  if (op_->pending) throw std::logic_error("EdgeWait: one wait at a time");
  auto& impl = socket.impl_.get_implementation();
  auto& reactor = asio::use_service<asio::detail::reactor>(socket.get_executor().context());
  op_->keep = std::move(keep);
  op_->pending = true;
  op_->armed = false;
  // With speculation allowed, the reactor tries the operation first (not done: it is not
  // armed) and queues it; only a write is registered anew, a read never (epoll_reactor.ipp,
  // start_op). A descriptor that is not registered completes it at once, with an error.
  reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op_.get(),
                   false, true);
  op_->armed = true;
}

#else

const bool EdgeSocket::kAvailable = false;

struct EdgeWait::Op {
  bool pending = false;
};

EdgeWait::EdgeWait(void* owner, Done done) : owner_(owner), done_(done) {}
EdgeWait::~EdgeWait() = default;
bool EdgeWait::Pending() const { return false; }
void EdgeWait::Start(EdgeSocket&, std::shared_ptr<void>) {
  throw std::logic_error("EdgeWait needs Asio's epoll reactor");
}

#endif

}  // namespace ahu::tcp
