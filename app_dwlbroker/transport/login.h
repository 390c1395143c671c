// Login, the connectivity check through the host's manager interface, and reconnect.
#pragma once

#include <cstdint>

struct st_Task;

int _dwlBrokerLogin(st_Task *task);
void _InternetConnectCheck();
// The manager login, SIP peer query and logoff: 0 peer registered, 1 peer not registered,
// -1 a request failed (its code is in s32_RestCode) or none could be made.
int _AstManagerActionHandler();
void _InternetReconnect();

// True for the result codes with which the service refuses the gateway's account: the login
// is not retried before the next relogin period.
bool _dwlBrokerLoginRefused(int32_t code);
