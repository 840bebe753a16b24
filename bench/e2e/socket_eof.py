# The end of input with a write blocked on a socket: the program's standard output is one end of
# a socketpair (what a launcher built on libuv gives its children), the host reads nothing while
# 50,000 pings fill it, then closes the input. Prints each run's exit status and the time from the
# close to the exit, 10 runs:  python3 bench/e2e/socket_eof.py <program>
import os, socket, subprocess, sys, time, threading
prog = sys.argv[1]
times = []
for run in range(10):
    a, b = socket.socketpair()
    p = subprocess.Popen([prog], stdin=subprocess.PIPE, stdout=b.fileno(), stderr=subprocess.DEVNULL)
    b.close()
    data = b'{"id":1,"method":"ping"}\n' * 50000
    def feed():
        try:
            p.stdin.write(data); p.stdin.close()
        except Exception:
            pass
    t = threading.Thread(target=feed); t.start()
    t.join(5)
    t0 = time.monotonic()
    try:
        rc = p.wait(5)
        times.append((rc, time.monotonic() - t0))
    except subprocess.TimeoutExpired:
        times.append(('running after 5 s', None)); p.kill(); p.wait()
    t.join()
    a.close()
print(' '.join(f'{rc}:{(dt or 0)*1000:.0f}ms' for rc, dt in times))
