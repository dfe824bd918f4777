#include "events/broker.h"

namespace corvid::events {

void Broker::JobDone(const model::JobRecord& job) {
  auto event = std::make_shared<model::Event>();
  event->Kind = "done";
  event->Job = job;
  Publish(event, true);
}

void Broker::JobProgress(const model::Progress& progress) {
  auto event = std::make_shared<model::Event>();
  event->Kind = "progress";
  event->Progress = progress;
  Publish(event, false);
}

void Broker::Publish(const EventPtr& event, bool must_deliver) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, queue] : subs_) {
    if (queue->TryPush(event)) continue;
    if (!must_deliver) continue;  // a full queue drops progress
    // Make room by discarding the oldest queued events; give up only when
    // there is nothing to discard (a hand-over queue without a reader).
    while (!queue->TryPush(event)) {
      if (!queue->TryPop()) break;
    }
  }
}

Broker::Subscription Broker::Subscribe(size_t capacity) {
  std::lock_guard<std::mutex> lock(mu_);
  Subscription sub{next_++, std::make_shared<EventQueue>(capacity)};
  subs_[sub.id] = sub.queue;
  return sub;
}

void Broker::Unsubscribe(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  it->second->Close();
  subs_.erase(it);
}

std::shared_ptr<Broker> NewBroker() { return std::make_shared<Broker>(); }

}  // namespace corvid::events
