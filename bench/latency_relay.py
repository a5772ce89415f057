#!/usr/bin/python3
"""A latency relay for the benchmarks: makes a loopback FTP server look far.

  latency_relay.py LISTEN_ADDRESS TARGET_ADDRESS DELAY_MS PORT|FIRST-LAST ...

Listens on LISTEN_ADDRESS (a loopback address of its own, e.g. 127.0.0.20)
at every PORT given and forwards each connection to the same port on
TARGET_ADDRESS, delaying every byte by DELAY_MS in each direction (one-way
delay; a round trip costs twice that). Give it the server's control port and
its passive port range: a client that takes the data address from its
control connection (ours; lftp with ftp:ignore-pasv-address) then sends its
data through the relay too. Prints "ready" once every port listens; runs
until killed. Loopback only; no bandwidth limit, no kernel features needed.
"""
import asyncio
import socket
import sys

CHUNK = 65536
# Chunks in flight per direction: bounds the relay's memory on a bulk
# transfer (the sender then waits, as it would on a real path).
IN_FLIGHT = 512


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def pump(reader, writer, delay):
    """Copies reader to writer, each chunk `delay` seconds after it came."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(IN_FLIGHT)

    async def take():
        while True:
            try:
                data = await reader.read(CHUNK)
            except OSError:
                data = b""
            await queue.put((loop.time() + delay, data))
            if not data:
                return

    async def give():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    taker = asyncio.ensure_future(take())
    try:
        await give()
    finally:
        taker.cancel()


async def relay(client_reader, client_writer, target, port, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection(target, port)
    except OSError:
        client_writer.close()
        return
    no_delay(client_writer)
    no_delay(server_writer)

    def close_both():
        for w in (client_writer, server_writer):
            w.close()

    async def one_way(reader, writer):
        try:
            await pump(reader, writer, delay)
        except Exception:  # a reset: end the other direction too
            close_both()

    await asyncio.gather(one_way(client_reader, server_writer),
                         one_way(server_reader, client_writer))
    close_both()


def ports_of(args):
    for arg in args:
        first, _, last = arg.partition("-")
        yield from range(int(first), int(last or first) + 1)


async def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    listen, target, delay = argv[1], argv[2], float(argv[3]) / 1000.0
    servers = []
    for port in ports_of(argv[4:]):
        handler = (lambda p: lambda r, w: relay(r, w, target, p, delay))(port)
        servers.append(await asyncio.start_server(handler, listen, port))
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main(sys.argv)))
    except KeyboardInterrupt:
        pass
