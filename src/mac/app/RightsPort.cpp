// The rights port over the app_ functions.
#include "RightsPort.h"

#include "auth.h"

RightsPort::~RightsPort() {}

int32_t AppRightsPort::init_auth() { return app_init_auth(); }

int32_t AppRightsPort::acquire_right() { return app_acquire_right(); }

std::string AppRightsPort::auth_string() { return app_auth_string(); }

void AppRightsPort::release_right() { app_release_right(); }
