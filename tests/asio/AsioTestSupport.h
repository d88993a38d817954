// What the driver tests share: a host's callbacks that record every call, and
// a driver object made the way a host makes it (class factory, IASIO).
#pragma once

#include "AsioDirectSound.h"
#include "ClassFactory.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asiotest {

struct HostCall {
    enum Kind { kBufferSwitch, kBufferSwitchTimeInfo, kRateDidChange, kMessage } kind;
    int32_t value;  // half index, selector or rate
    ASIOBool directProcess = ASIOFalse;
    ASIOSamples position{};
    bool operator==(const HostCall& o) const { return kind == o.kind && value == o.value; }
};

// The host's side: callbacks are plain functions, so the record is process-wide.
class HostRecorder {
public:
    static HostRecorder& Get() {
        static HostRecorder r;
        return r;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.clear();
    }
    std::vector<HostCall> Calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    std::vector<int32_t> Messages() {
        std::vector<int32_t> out;
        for (const HostCall& c : Calls())
            if (c.kind == HostCall::kMessage) out.push_back(c.value);
        return out;
    }
    size_t Count(HostCall::Kind kind, int32_t value) {
        size_t n = 0;
        for (const HostCall& c : Calls()) n += c.kind == kind && c.value == value;
        return n;
    }
    void Add(const HostCall& c) {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back(c);
    }
    // What the host answers to kAsioSupportsTimeInfo.
    int32_t timeInfoAnswer = 0;

private:
    std::mutex mutex_;
    std::vector<HostCall> calls_;
};

inline void BufferSwitch(int32_t half, ASIOBool direct) {
    HostRecorder::Get().Add({HostCall::kBufferSwitch, half, direct, {}});
}
inline void RateDidChange(ASIOSampleRate rate) {
    HostRecorder::Get().Add({HostCall::kRateDidChange, static_cast<int32_t>(rate)});
}
inline int32_t Message(int32_t selector, int32_t, void*, double*) {
    if (selector == kAsioSupportsTimeInfo) return HostRecorder::Get().timeInfoAnswer;
    if (selector == kAsioSelectorSupported || selector == kAsioEngineVersion) return 0;
    HostRecorder::Get().Add({HostCall::kMessage, selector});
    return 1;
}
inline ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, int32_t half, ASIOBool direct) {
    HostRecorder::Get().Add({HostCall::kBufferSwitchTimeInfo, half, direct, time->timeInfo.samplePosition});
    return time;
}
inline ASIOCallbacks* RecordingCallbacks() {
    static ASIOCallbacks callbacks{BufferSwitch, RateDidChange, Message, BufferSwitchTimeInfo};
    return &callbacks;
}

// A driver object as a host gets it: class object, CreateInstance for the class id.
inline IASIO* CreateDriver() {
    IClassFactory* factory = nullptr;
    if (koralinasio::GetClassObject(koralinasio::kClsidKoralinAsio, IID_IClassFactory,
                                    reinterpret_cast<void**>(&factory)) != S_OK)
        return nullptr;
    IASIO* asio = nullptr;
    factory->CreateInstance(nullptr, koralinasio::kClsidKoralinAsio, reinterpret_cast<void**>(&asio));
    factory->Release();
    return asio;
}

// The object behind the interface, for the fields a host cannot see.
inline koralinasio::AsioDirectSound* Object(IASIO* asio) { return static_cast<koralinasio::AsioDirectSound*>(asio); }

template <typename Pred>
bool WaitFor(Pred pred, int ms = 3000) {
    for (int i = 0; i < ms; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

}  // namespace asiotest
