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

// This state's account records.
Records& records(AppState& st);

}  // namespace account

template <class T>
requires account::Records::holds<T>
struct RecordHome<T> {
    static account::Records& of(AppState& st) { return account::records(st); }
};

}  // namespace corvesta
