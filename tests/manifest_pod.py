#!/usr/bin/python3
"""deployment.md's Kubernetes manifest is one valid Pod: the Kubernetes client's
own Pod model reads every field of it. A field put in the wrong object (a
probe beside the pod's securityContext, say) is dropped by the model, and the
round trip shows it. Usage: manifest_pod.py doc/deployment.md. Exit 77 without the
client (Debian's python3-kubernetes), unless CI=true."""
import json
import os
import re
import sys


def skip(why):
    if os.environ.get("CI") == "true":
        print("FAIL: cannot run under CI: " + why)
        sys.exit(1)
    print("SKIP: " + why)
    sys.exit(77)


try:
    import yaml
    from kubernetes.client import ApiClient
except ImportError:
    skip("needs python3-kubernetes")

text = open(sys.argv[1], encoding="utf-8").read()
manifests = [yaml.safe_load(block) for block in re.findall(r"```yaml\n(.*?)```", text, re.S)]
pods = [m for m in manifests if isinstance(m, dict) and m.get("kind") == "Pod"]
if len(pods) != 1:
    print(f"FAIL: the document holds {len(pods)} Pod manifests, not one")
    sys.exit(1)


class Response:  # what ApiClient.deserialize reads: a body of JSON
    def __init__(self, value):
        self.data = json.dumps(value)


client = ApiClient()
pod = client.deserialize(Response(pods[0]), "V1Pod")
back = client.sanitize_for_serialization(pod)
if back != pods[0]:
    print("FAIL: the Pod model does not keep the manifest as written")
    print("  written: " + json.dumps(pods[0], sort_keys=True))
    print("  kept:    " + json.dumps(back, sort_keys=True))
    sys.exit(1)
container = pod.spec.containers[0]
if not (container.liveness_probe and container.liveness_probe._exec and container.liveness_probe._exec.command[0] == "/netchk"):
    print("FAIL: no container runs netchk as its liveness probe")
    sys.exit(1)
sysctls = {s.name: s.value for s in (pod.spec.security_context.sysctls or [])}
if "net.ipv4.ping_group_range" not in sysctls:
    print("FAIL: the pod does not open net.ipv4.ping_group_range")
    sys.exit(1)
print("1 passed, 0 failed")
