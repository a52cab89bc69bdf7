#pragma once
// Names of the control interface on the bus. Other programs rely on them.

namespace skelv::bus {

inline constexpr const char* kServiceName = "com.brevik.SkelvDaemon";
inline constexpr const char* kObjectPath = "/com/brevik/SkelvDaemon";
inline constexpr const char* kStatusInterface = "com.brevik.SkelvDaemon.Status";
inline constexpr const char* kNotificationsInterface = "com.brevik.SkelvDaemon.Notifications";
inline constexpr const char* kNotificationSignal = "Notification";
inline constexpr const char* kNoSuchKeyError = "com.brevik.SkelvDaemon.Error.NoSuchKey";
/// Path from which the command-line tool posts its notifications.
inline constexpr const char* kControlClientPath = "/com/brevik/SkelvDaemon/Control";

}  // namespace skelv::bus
