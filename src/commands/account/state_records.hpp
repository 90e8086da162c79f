// The account subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/account/browser_login.hpp"
#include "commands/account/captcha.hpp"
#include "commands/account/device_identity_key_store.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace account {

using Records = RecordSet<PendingBrowserLoginSlot,  // `pending_browser_login`
                          CaptchaSearches,          // the latest captcha search
                          DeviceKeyLock>;           // one device-key load at a time

}  // namespace account

template <class T>
requires account::Records::holds<T>
struct RecordHome<T> {
    using Set = account::Records;
};

}  // namespace corvesta
