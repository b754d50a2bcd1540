#include "firmware/web/webserver.h"

#include "firmware/app/upper.h"
#include "firmware/board/startup.h"

namespace {

// Stand-in for the web configuration: only its CSV delimiter, in RAM.
// The stored record (NV area 769) comes with the web interface, with the
// accounts whose defaults it must be created with.
char g_csv_delimiter = ',';

char WebGetCsvDelimiter() { return g_csv_delimiter; }
void WebSetCsvDelimiter(char delimiter) { g_csv_delimiter = delimiter; }

}  // namespace

void InitWebserver() {}

void StartWebserver() {}

void SyncWebConfig() {}

extern "C" void web_webserver_register() {
  g_csv_delimiter = ',';
  appUpper.InitWebserver = InitWebserver;
  appUpper.StartWebserver = StartWebserver;
  appUpper.WebGetCsvDelimiter = WebGetCsvDelimiter;
  appUpper.WebSetCsvDelimiter = WebSetCsvDelimiter;
  appUpper.SyncWebConfig = SyncWebConfig;
}

BSP_STARTUP_ENTRY(web_webserver, "webserver", 80, web_webserver_register, web_webserver_register);
