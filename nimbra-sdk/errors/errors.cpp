/*
 * Defines each error with one New call, giving the program a single object per failure to compare
 * against.
 */
#include "nimbra-sdk/errors/errors.h"

namespace nimbra::errors {

const ahu::Error ErrRegisterToServer = ahu::Error::New("请求设备注册服务失败");
const ahu::Error ErrResponseFromServer = ahu::Error::New("服务器响应格式不正确");
const ahu::Error ErrDeviceNotRegister = ahu::Error::New("设备没有注册");
const ahu::Error ErrAutoToServer = ahu::Error::New("请求设备认证服务失败");

}  // namespace nimbra::errors
