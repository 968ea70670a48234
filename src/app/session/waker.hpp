#pragma once
// Workers call wake() when they have news, so the window can sleep until then.
namespace kelvara {

class Waker {
public:
    virtual ~Waker() = default;
    // Safe to call from any thread.
    virtual void wake() = 0;
};

}  // namespace kelvara
