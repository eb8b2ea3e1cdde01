#!/usr/bin/env python3
"""A TCP proxy on loopback whose server-to-client bytes share one line of a given speed, as a
device's downlink does whatever the number of connections. The speed is read from RATE_FILE
(bits per second; 0 or no file: unlimited) so a benchmark can install at full speed and update
over the slow line. Prints the port it listens on; for benchmarks only.

    rate_proxy.py UPSTREAM_PORT RATE_FILE
"""
import asyncio
import os
import sys
import time

PIECE = 16 << 10


class Line:
    def __init__(self, rate_file):
        self.rate_file = rate_file
        self.rate, self.read_at = 0.0, 0.0
        self.tokens, self.last = 0.0, time.monotonic()

    def bytes_per_second(self):
        now = time.monotonic()
        if now - self.read_at > 0.2:
            self.read_at = now
            try:
                self.rate = float(open(self.rate_file).read().strip() or 0) / 8
            except (OSError, ValueError):
                self.rate = 0.0
        return self.rate

    async def take(self, n):
        while True:
            rate = self.bytes_per_second()
            if rate <= 0:
                return
            now = time.monotonic()
            # At most 20 ms of the line in hand, so a pause is no burst later.
            self.tokens = min(self.tokens + (now - self.last) * rate, max(rate * 0.02, PIECE))
            self.last = now
            if self.tokens >= n:
                self.tokens -= n
                return
            await asyncio.sleep((n - self.tokens) / rate)


async def pump(reader, writer, line):
    try:
        while data := await reader.read(PIECE):
            if line:
                await line.take(len(data))
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def main():
    upstream, rate_file = int(sys.argv[1]), sys.argv[2]
    line = Line(rate_file)

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection('127.0.0.1', upstream)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, None), pump(server_reader, client_writer, line))

    server = await asyncio.start_server(serve, '127.0.0.1', 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == '__main__':
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        os._exit(0)
