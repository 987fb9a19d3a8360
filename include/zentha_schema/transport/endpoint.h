// The contract of a link endpoint: started with two callbacks, sends messages,
// stopped; optionally takes stream rules, flush and degrade requests, and
// reports a stalled peer.
#pragma once

#include <functional>
#include <memory>

#include "zentha_schema/transport/stream_policy.h"
#include "zentha_schema/wire/message.h"

namespace zentha_schema::transport {

using wire::Message;

class Endpoint {
 public:
  // Called once per decoded inbound message, in arrival order, on the
  // endpoint's own thread with none of its locks held. Must not throw.
  using InboundFn = std::function<void(wire::Message, Endpoint*)>;
  // Called at most once, when the link has closed for good. Must not throw.
  using ClosedFn = std::function<void(Endpoint*)>;

  virtual ~Endpoint() = default;

  // Either callback may be empty: inbound messages are then discarded, and a
  // close goes unreported.
  virtual void Start(InboundFn on_inbound, ClosedFn on_closed) = 0;
  // Any thread, a callback included; concurrent calls must be serialised by
  // the caller.
  virtual void Send(const wire::Message& msg) = 0;
  // Joins the endpoint's thread, so no callback runs afterwards; never call it
  // from inside a callback.
  virtual void Stop() = 0;

  // Optional capabilities. An endpoint without them ignores rules and
  // requests, and never claims a stall, so callers shed nothing on its account.
  virtual void SetStreamPolicy(std::shared_ptr<const StreamPolicy> /*policy*/) {}
  virtual void RequestBulkFlush() {}
  virtual void RequestVideoDegrade() {}
  virtual bool Stalled() const { return false; }
};

}  // namespace zentha_schema::transport
