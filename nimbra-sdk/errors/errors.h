#pragma once
// The cloud link's predefined errors, compared by identity.
#include "base/error/error.h"

namespace nimbra::errors {

extern const ahu::Error ErrRegisterToServer;    // "请求设备注册服务失败"
extern const ahu::Error ErrResponseFromServer;  // "服务器响应格式不正确"
extern const ahu::Error ErrDeviceNotRegister;   // "设备没有注册"
extern const ahu::Error ErrAutoToServer;        // "请求设备认证服务失败"

}  // namespace nimbra::errors
