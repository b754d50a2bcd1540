#include "firmware/web/webserver.h"

#include "firmware/app/upper.h"
#include "firmware/board/startup.h"

void InitWebserver() {}

void StartWebserver() {}

extern "C" void web_webserver_register() {
  appUpper.InitWebserver = InitWebserver;
  appUpper.StartWebserver = StartWebserver;
}

BSP_STARTUP_ENTRY(web_webserver, "webserver", 80, web_webserver_register, web_webserver_register);
