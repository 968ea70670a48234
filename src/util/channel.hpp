#pragma once
// The one way threads talk: a bounded queue whose ends notice when the other side is gone,
// and a one-shot reply built on it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvara {

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

enum class SendError { Full, Disconnected };

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Never blocks: a full queue or a vanished receiver gives the value back as an error.
    std::optional<SendError> try_send(T value) {
        if (!state_) return SendError::Disconnected;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return SendError::Disconnected;
            if (state_->items.size() >= state_->capacity) return SendError::Full;
            state_->items.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return std::nullopt;
    }

    // Whether a try_send now would find the queue full (exact for a single sender).
    bool full() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->items.size() >= state_->capacity;
    }

    // Free places in the queue (exact for a single sender).
    std::size_t room() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->capacity - std::min(state_->capacity, state_->items.size());
    }

    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->ready.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class ReceiveStatus { Value, Empty, Disconnected };

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::optional<T> try_receive() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // Waits until a value arrives, every sender is gone or the deadline passes.
    std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_until(lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop_locked();
    }

    std::optional<T> receive_for(std::chrono::steady_clock::duration timeout) {
        return receive_until(std::chrono::steady_clock::now() + timeout);
    }

    // True once every sender is gone and nothing is left to read.
    bool disconnected() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->items.empty();
    }

    // Drops everything queued; senders see the receiver as gone.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

private:
    std::optional<T> pop_locked() {
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        return value;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A reply that is sent at most once: a channel with room for exactly one value.
template <class T>
class OneShotSender {
public:
    explicit OneShotSender(Sender<T> sender) : sender_(std::move(sender)) {}
    // Returns false when the asker stopped waiting.
    bool send(T value) { return !sender_.try_send(std::move(value)).has_value(); }
    bool receiver_alive() const { return sender_.receiver_alive(); }

private:
    Sender<T> sender_;
};

template <class T>
std::pair<OneShotSender<T>, Receiver<T>> make_oneshot() {
    auto [tx, rx] = make_channel<T>(1);
    return {OneShotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace kelvara
