// Login, the connectivity check through the host's manager interface, and reconnect.
#pragma once

struct st_Task;

int _dwlBrokerLogin(st_Task *task);
void _InternetConnectCheck();
int _AstManagerActionHandler();
void _InternetReconnect();
