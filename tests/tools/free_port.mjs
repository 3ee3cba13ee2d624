// A loopback port nobody listens on, for a program a test starts and names by port. It is
// taken below the kernel's range for outgoing connections: a port handed out for listen(0) may
// be taken by the next outgoing connection of a test running beside this one before the program
// started on it listens.
import fs from 'node:fs';
import net from 'node:net';

function ephemeralLow() {
  try {
    return Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    return 32768;
  }
}

function bindable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

export async function freePort() {
  const low = 10000;
  const high = ephemeralLow() > low + 1000 ? ephemeralLow() - 1 : 32767;
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = low + Math.floor(Math.random() * (high - low + 1));
    if (await bindable(port)) return port;
  }
  throw new Error(`no free loopback port between ${low} and ${high}`);
}
