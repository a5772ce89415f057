// A loopback port for tests of a refused connection: a socket is bound to a
// free number and held, never listening, until the process ends. Connecting
// there is refused at once, and no other program (a server of a test running
// beside this one) can take the number meanwhile.
#ifndef TIDE_TESTS_SUPPORT_UNUSED_PORT_H_
#define TIDE_TESTS_SUPPORT_UNUSED_PORT_H_

namespace tide::test {

// A 127.0.0.1 port on which nothing listens, for the rest of the process;
// throws std::runtime_error when no socket can be bound.
int UnusedPort();

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_UNUSED_PORT_H_
