"""A loopback port nobody listens on, for a program a test starts and names by port. It is
taken below the kernel's range for outgoing connections: a port handed out for bind(0) may be
taken by the next outgoing connection of a test running beside this one before the program
started on it listens. Run as a program, it prints one."""
import random
import socket


def free_port():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        ephemeral_low = int(ports.read().split()[0])
    high = ephemeral_low - 1 if ephemeral_low > 11000 else 32767
    for _ in range(200):
        port = random.randint(10000, high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port below the ephemeral range")


if __name__ == "__main__":
    print(free_port())
