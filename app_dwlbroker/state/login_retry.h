// The backoff of the login retries: when the next login after a failed one is due.
#pragma once

#include <cstdint>

// The retry of a failed login. A login that fails for any reason but a
// refused account (-1, -3) asks for a retry; the n-th in a row is due after 0.5 to 2 s, 0.5
// to 4 s, ... at most 0.5 to 120 s (exponential backoff with full jitter). A retry already asked for is
// kept: neither its time nor the count of attempts moves. Worker thread (and the exception
// handling).
void _dwlBrokerLoginRetrySchedule();
// Ends the course of retries: a login succeeded or was refused; load and reload.
void _dwlBrokerLoginRetryReset();
// The wait before the n-th retry in a row (n from 1), jitter drawn: evenly from 0.5 s to
// min(2^n, 120) seconds, in ms.
int64_t _dwlBrokerLoginRetryDelayMs(int n);
// True once when the retry is due; the command watcher then asks for the login.
bool _dwlBrokerLoginRetryDue();

// The same two on a clock given in ms (the steady clock's, as the two above read it), so that
// the course can be followed without waiting for it. ScheduleAt gives the wait drawn, or -1
// when a retry was already pending (kept as it is).
int64_t _dwlBrokerLoginRetryScheduleAt(int64_t nowMs);
bool _dwlBrokerLoginRetryDueAt(int64_t nowMs);
// The failed logins in a row of the current course (0 after a login that succeeded or was
// refused): the n of the next retry's wait is one more.
int _dwlBrokerLoginRetryAttempts();
