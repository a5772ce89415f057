// A loopback port for tests of a refused connection: bound once to get a
// free number, then closed, so that nothing listens there and connecting is
// refused at once. Nothing holds it afterwards: use it right away.
#ifndef TIDE_TESTS_SUPPORT_UNUSED_PORT_H_
#define TIDE_TESTS_SUPPORT_UNUSED_PORT_H_

namespace tide::test {

// A 127.0.0.1 port on which nothing listens; throws std::runtime_error when
// no socket can be bound.
int UnusedPort();

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_UNUSED_PORT_H_
