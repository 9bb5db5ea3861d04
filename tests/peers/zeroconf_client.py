"""mDNS client side of the peer tests, on Debian's python3-zeroconf.

  zeroconf_client.py resolve IP INSTANCE     one JSON line: server, port, addresses, properties
  zeroconf_client.py browse IP SECONDS       one JSON line per browser event
  zeroconf_client.py capture IP SECONDS      one JSON line per mDNS response seen on the wire
  zeroconf_client.py legacy IP NAME          a plain DNS resolver's PTR query for NAME sent to
                                             the group from an ephemeral port; the unicast reply

Every mode works on the interface that holds IP only.
"""
import json
import socket
import struct
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
from zeroconf._protocol.incoming import DNSIncoming
from zeroconf._protocol.outgoing import DNSOutgoing
from zeroconf._dns import DNSQuestion

SERVICE_TYPE = "_quilltap._tcp.local."


def emit(value):
    print(json.dumps(value, ensure_ascii=False), flush=True)


def text(value):
    return None if value is None else value.decode("utf-8", "replace")


def resolve(ip, instance):
    zc = Zeroconf(interfaces=[ip])
    try:
        info = zc.get_service_info(SERVICE_TYPE, instance + "." + SERVICE_TYPE, 5000)
        if info is None:
            emit({"found": False})
            return 1
        emit({
            "found": True,
            "server": info.server,
            "port": info.port,
            "addresses": info.parsed_addresses(IPVersion.All),
            "properties": {text(k): text(v) for k, v in info.properties.items()},
        })
        return 0
    finally:
        zc.close()


def browse(ip, seconds):
    zc = Zeroconf(interfaces=[ip])

    def on_change(zeroconf, service_type, name, state_change):
        event = {"event": state_change.name, "name": name}
        if state_change is not ServiceStateChange.Removed:
            info = zeroconf.get_service_info(service_type, name, 3000)
            if info is not None:
                event["port"] = info.port
        emit(event)

    ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
    emit({"event": "browsing"})
    time.sleep(seconds)
    zc.close()
    return 0


def capture(ip, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    # Linux values; Python 3.11 names neither constant.
    s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)
    s.bind(("", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("224.0.0.251") + socket.inet_aton(ip))
    emit({"event": "capturing"})
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            data, ancillary, _, source = s.recvmsg(9000, socket.CMSG_SPACE(4))
        except socket.timeout:
            break
        ttl = -1
        for level, kind, payload in ancillary:
            if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
                ttl = struct.unpack("i", payload[:4])[0]
        message = DNSIncoming(data)
        if not message.valid or not message.is_response():
            continue
        emit({
            "event": "response",
            "source": source[0],
            "source_port": source[1],
            "ip_ttl": ttl,
            "records": records_of(message),
        })
    return 0


def records_of(message):
    return [{"name": r.name, "type": r.type, "ttl": r.ttl, "unique": bool(r.unique)}
            for r in message.answers]


def legacy(ip, name):
    query = DNSOutgoing(0, False, 0x4242)
    query.add_question(DNSQuestion(name, 12, 1))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ip))
    s.bind((ip, 0))
    s.settimeout(1.0)
    for _ in range(5):
        s.sendto(query.packets()[0], ("224.0.0.251", 5353))
        try:
            data, source = s.recvfrom(9000)
        except socket.timeout:
            continue
        message = DNSIncoming(data)
        emit({"event": "reply", "id": message.id, "source": source[0], "source_port": source[1],
              "questions": [q.name for q in message.questions], "records": records_of(message)})
        return 0
    emit({"event": "no reply"})
    return 1


def main(argv):
    mode, ip, arg = argv[1], argv[2], argv[3]
    if mode == "resolve":
        return resolve(ip, arg)
    if mode == "browse":
        return browse(ip, float(arg))
    if mode == "capture":
        return capture(ip, float(arg))
    if mode == "legacy":
        return legacy(ip, arg)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
