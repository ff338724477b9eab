#!/usr/bin/env python3
"""Writes the large bundle the meshgather-view benchmarks share.

The entries are those meshgather writes, in its order and formats: the
istioctl outputs, the pod list of the mesh namespace (5,000 pods, every 50th
crash-looping), config maps, services and namespaces, one 256 MiB mesh
resource list (virtual services with long descriptions), one log per pod
(a 1 GiB log of the "app" style with its ERROR lines, the others small) and
the run log last. Generated rather than collected: a simulated server would
need to serve 5,000 x 1 GiB of logs to give one container that much.

Usage: make_view_bundle.py OUT.tar.gz
"""

import gzip
import io
import os
import sys
import tarfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))
import loggen  # noqa: E402

NS = "istio-system"
PODS = 5000
BIG_LOG = 1 << 30
BIG_LIST = 256 << 20
T0 = "2026-12-15T06:00:00.000Z"


class Gen(io.RawIOBase):
    """A file-like reader over an iterator of byte blocks."""

    def __init__(self, blocks):
        self.blocks = iter(blocks)
        self.buf = b""

    def readable(self):
        return True

    def readinto(self, b):
        while not self.buf:
            try:
                self.buf = next(self.blocks)
            except StopIteration:
                return 0
        n = min(len(b), len(self.buf))
        b[:n] = self.buf[:n]
        self.buf = self.buf[n:]
        return n


def add(tar, name, size, blocks):
    info = tarfile.TarInfo(name)
    info.size = size
    info.mtime = 1797314400
    info.mode = 0o644
    tar.addfile(info, io.BufferedReader(Gen(blocks), 1 << 20))


def add_bytes(tar, name, data):
    add(tar, name, len(data), [data])


def pod_yaml(i):
    name = "pod-%05d" % i
    crash = i % 50 == 7
    state = ("        waiting:\n          message: back-off restarting failed container\n"
             "          reason: CrashLoopBackOff\n") if crash else \
            "        running:\n          startedAt: \"2026-12-15T05:00:00Z\"\n"
    last = ("      lastState:\n        terminated:\n          exitCode: 137\n"
            "          finishedAt: \"2026-12-15T05:50:00Z\"\n          reason: OOMKilled\n") if crash else ""
    return ("- apiVersion: v1\n  kind: Pod\n  metadata:\n    creationTimestamp: \"2026-12-14T00:00:00Z\"\n"
            "    labels:\n      app: app-%d\n    name: %s\n    namespace: %s\n"
            "  spec:\n    containers:\n    - image: docker.io/example/app:1.0\n      name: app\n"
            "    nodeName: node-%d\n  status:\n    containerStatuses:\n"
            "    - image: docker.io/example/app:1.0\n%s      name: app\n      ready: %s\n      restartCount: %d\n"
            "      state:\n%s    phase: Running\n"
            % (i % 40, name, NS, i % 16, last, "false" if crash else "true", 9 if crash else 0, state))


def pods_list():
    text = "apiVersion: v1\nitems:\n" + "".join(pod_yaml(i) for i in range(PODS)) + \
           "kind: List\nmetadata:\n  resourceVersion: \"\"\n"
    return text.encode()


def big_list_blocks():
    words = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
             "incididunt ut labore et dolore magna aliqua ").split()
    desc = " ".join(words[i % len(words)] for i in range(800))
    head = b"apiVersion: networking.istio.io/v1\nitems:\n"
    tail = b"kind: VirtualServiceList\nmetadata:\n  continue: \"\"\n  resourceVersion: \"100\"\n"
    yield head
    left = BIG_LIST - len(head) - len(tail)
    i = 0
    while left > 0:
        item = ("- apiVersion: networking.istio.io/v1\n  kind: VirtualService\n  metadata:\n"
                "    name: vs-%06d\n    namespace: ns-%d\n  spec:\n    description: %s\n"
                "    hosts:\n    - svc-%d.ns-%d.svc.cluster.local\n" % (i, i % 50, desc, i, i % 50)).encode()
        if len(item) > left:
            item = ("- metadata:\n    name: vs-last\n    namespace: ns-0\n  spec:\n    description: %s\n"
                    % ("x" * max(0, left - 60))).encode()[:left]
            item = item[:-1] + b"\n" if item else item
        yield item
        left -= len(item)
        i += 1
    yield tail


def run_log():
    lines = ['time=%s level=INFO msg="The multi-cluster configuration" "multi-cluster enabled"=false '
             '"cluster profile"=primary' % T0,
             'time=%s level=INFO msg="Starting collection" path=bundle.tar.gz' % T0]
    for sub in ("version", "proxy-status", "analyze --all-namespaces"):
        lines.append('time=%s level=INFO msg="Running istioctl" command="[--istioNamespace %s %s]"' % (T0, NS, sub))
    lines.append('time=%s level=INFO msg="Collecting resource list" GVR="/v1, Resource=pods" namespace=%s' % (T0, NS))
    for i in range(PODS):
        lines.append('time=%s level=INFO msg="Collecting logs" pod=pod-%05d' % (T0, i))
    lines.append('time=2026-12-15T06:10:00.000Z level=INFO msg="Completed collection" path=bundle.tar.gz')
    return ("\n".join(lines) + "\n").encode()


def main():
    out = sys.argv[1]
    tmp = out + ".partial"
    with gzip.open(tmp, "wb", compresslevel=1) as gz, tarfile.open(fileobj=gz, mode="w|", format=tarfile.PAX_FORMAT) as tar:
        add_bytes(tar, "istioctl/version.txt",
                  b"client version: 1.24.2\ncontrol plane version: 1.24.2\ndata plane version: 1.24.2 (5000 proxies)\n")
        rows = ["NAME   CLUSTER   CDS   LDS   EDS   RDS   ECDS   ISTIOD   VERSION"]
        add_bytes(tar, "istioctl/proxy-status.txt", ("\n".join(rows) + "\n").encode())
        add_bytes(tar, "istioctl/analyze.txt", b"\xe2\x9c\x94 No validation issues found when analyzing namespace: istio-system.\n")
        add_bytes(tar, "k8s_resources/core/v1/namespaces/%s/pods.yaml" % NS, pods_list())
        add_bytes(tar, "k8s_resources/core/v1/namespaces.yaml",
                  b"apiVersion: v1\nitems:\n- apiVersion: v1\n  kind: Namespace\n  metadata:\n    name: istio-system\n"
                  b"kind: List\nmetadata:\n  resourceVersion: \"\"\n")
        add(tar, "k8s_resources/networking.istio.io/v1/virtualservices.yaml", BIG_LIST, big_list_blocks())
        for i in range(PODS):
            size = BIG_LOG if i == 0 else 2048
            add(tar, "pod_logs/%s/pod-%05d/app.log" % (NS, i), size,
                loggen.generate("app", "%s/pod-%05d/app" % (NS, i), size))
        add_bytes(tar, "logs", run_log())
    os.rename(tmp, out)


if __name__ == "__main__":
    main()
