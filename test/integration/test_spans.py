"""mirvakd exports its trace spans over OTLP/gRPC to a receiver run by the test."""

import subprocess
import sys
import threading
import time
import urllib.request
from concurrent import futures
from pathlib import Path

import grpc
import pytest

PROTO_DIR = Path(__file__).resolve().parents[2] / "lib" / "otlp" / "proto"
SERVICE = "opentelemetry.proto.collector.trace.v1.TraceService"


class Receiver:
    """An OTLP trace receiver: gRPC TraceService/Export on a loopback port."""

    def __init__(self, workdir):
        subprocess.run(["protoc", f"-I{PROTO_DIR}", f"--python_out={workdir}", "otlp_trace.proto"], check=True)
        sys.path.insert(0, str(workdir))
        try:
            import otlp_trace_pb2 as pb
        finally:
            sys.path.remove(str(workdir))
        self.pb = pb
        self.requests = []
        self.cond = threading.Condition()
        handler = grpc.method_handlers_generic_handler(SERVICE, {
            "Export": grpc.unary_unary_rpc_method_handler(
                self._export,
                request_deserializer=pb.ExportTraceServiceRequest.FromString,
                response_serializer=pb.ExportTraceServiceResponse.SerializeToString),
        })
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self.server.add_generic_rpc_handlers((handler,))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def _export(self, request, context):
        with self.cond:
            self.requests.append(request)
            self.cond.notify_all()
        return self.pb.ExportTraceServiceResponse()

    def spans(self):
        """(resource attributes, scope name, span) for every span received."""
        out = []
        with self.cond:
            for req in self.requests:
                for rs in req.resource_spans:
                    attrs = {kv.key: kv.value.string_value for kv in rs.resource.attributes}
                    for ss in rs.scope_spans:
                        out.extend((attrs, ss.scope.name, s) for s in ss.spans)
        return out

    def wait_for_span(self, name, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for attrs, scope, span in self.spans():
                if span.name == name:
                    return attrs, scope, span
            with self.cond:
                self.cond.wait(0.2)
        raise AssertionError(f"no span {name!r}; got {[s.name for _, _, s in self.spans()]}")

    def stop(self):
        self.server.stop(0)


@pytest.fixture
def receiver(tmp_path):
    r = Receiver(tmp_path)
    yield r
    r.stop()


def test_spans_reach_the_receiver(mirvakd, receiver):
    endpoint = f"http://127.0.0.1:{receiver.port}"
    d = mirvakd.start({"MIRVAK_OTEL_ENDPOINT": endpoint, "MIRVAK_DKIM_DOMAIN": "spans.example"})
    d.wait_for(f"otel span export on endpoint={endpoint}")

    attrs, scope, startup = receiver.wait_for_span("mirvakd.startup")
    assert attrs == {"service.name": "mirvakd"}
    assert scope == "mirvakd"
    assert len(startup.trace_id) == 16 and len(startup.span_id) == 8
    assert startup.parent_span_id == b""
    assert startup.start_time_unix_nano <= startup.end_time_unix_nano

    # The steps of start-up are its children, in its trace.
    for name in ("store.open", "platform.seed"):
        _, _, child = receiver.wait_for_span(name)
        assert child.trace_id == startup.trace_id, name
        assert child.parent_span_id == startup.span_id, name
    _, _, seed = receiver.wait_for_span("platform.seed")
    fields = {kv.key: kv.value for kv in seed.attributes}
    assert fields["domain"].string_value == "spans.example"
    assert fields["created"].bool_value is True

    # Spans of work after start-up: one per scrape of the metrics listener.
    with urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10) as r:
        assert r.status == 200
    _, _, scrape = receiver.wait_for_span("metrics.scrape")
    assert scrape.trace_id != startup.trace_id
    assert d.stop() == 0


def test_a_receiver_that_is_down_changes_nothing(mirvakd, receiver):
    port = receiver.port
    receiver.stop()
    d = mirvakd.start({"MIRVAK_OTEL_ENDPOINT": f"http://127.0.0.1:{port}"})
    with urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10) as r:
        assert r.status == 200
    assert d.stop() == 0


@pytest.mark.parametrize("endpoint", ["127.0.0.1:4317", "grpc://127.0.0.1:4317", "http://"])
def test_an_endpoint_the_exporter_refuses_ends_start_up_before_any_log_line(mirvakd, endpoint):
    code, d = mirvakd.run_to_exit({"MIRVAK_OTEL_ENDPOINT": endpoint})
    assert code == 78  # EX_CONFIG
    assert d.stderr.startswith('Error: "OTLP endpoint ')
    assert d.lines == []


def test_no_endpoint_no_export_line(mirvakd):
    d = mirvakd.start({"MIRVAK_OTEL_ENDPOINT": ""})
    assert not d.lines_with("otel span export on")
    assert d.stop() == 0
