"""What mirvakd says at start-up about where outbound mail goes, read from
its log: the smarthost (host, port, TLS requirement) or direct delivery to
the MX hosts, the cleartext fallback rule, the MTA-STS/DANE look-ups with
both modes, and a trust store without any certificate (OpenSSL's
SSL_CERT_FILE and SSL_CERT_DIR pointed at an empty file and directory).
Each line is written once, however many parts of start-up read the
settings. (A fallback word other than on/off ends start-up in the settings
check; a blank one passes it and is warned about here.)"""

import re

import pytest

SMARTHOST = ("outbound smarthost active: ALL mail leaves through this host, and the recipient's own "
             "MTA-STS/DANE policy is that host's business from there on")
DIRECT = "no outbound smarthost; delivering direct to MX"
RESOLVERS = "outbound MTA-STS/DANE resolvers active"
RUNNER = "outbound queue-runner started"
FALLBACK_ON = "opportunistic STARTTLS: a failed handshake is retried in cleartext (policy hosts excepted)"
FALLBACK_OFF = ("opportunistic STARTTLS cleartext fallback is OFF: mail to hosts whose TLS we cannot negotiate "
                "will defer until it bounces")
UNRECOGNISED = "MIRVAK_OUTBOUND_TLS_FALLBACK not recognised (on|off); using the default, on"
NO_ANCHORS = "policy TLS: no system trust anchors available for PKIX validation"
ALL = (SMARTHOST, DIRECT, RESOLVERS, RUNNER, FALLBACK_ON, FALLBACK_OFF, UNRECOGNISED, NO_ANCHORS)

# (settings, {line: (level, fields)}); every other line of ALL is absent.
CASES = {
    "direct": ({}, {DIRECT: ("DEBUG", {}), FALLBACK_ON: ("INFO", {}), RUNNER: ("INFO", {})}),
    "smarthost verified, both look-ups": (
        {"MIRVAK_SMARTHOST": "relay.example:2525", "MIRVAK_MTA_STS": " Enforce ", "MIRVAK_DANE": "report",
         "MIRVAK_DNS_TRUST_ANCHOR": "/usr/share/dns/root.key", "MIRVAK_OUTBOUND_TLS_FALLBACK": "  "},
        {SMARTHOST: ("INFO", {"host": "relay.example", "port": "2525", "tls": "verify"}),
         RESOLVERS: ("INFO", {"sts_mode": "enforce", "dane_mode": "report"}),
         # Set to blanks, a setting is unset: the default, without a word.
         FALLBACK_ON: ("INFO", {}), RUNNER: ("INFO", {})}),
    "smarthost opportunistic, MTA-STS alone, no anchors": (
        {"MIRVAK_SMARTHOST": "relay.example", "MIRVAK_SMARTHOST_TLS": "opportunistic", "MIRVAK_MTA_STS": "report",
         "MIRVAK_OUTBOUND_TLS_FALLBACK": "No", "no_anchors": True},
        {SMARTHOST: ("INFO", {"host": "relay.example", "port": "25", "tls": "opportunistic"}),
         RESOLVERS: ("INFO", {"sts_mode": "report", "dane_mode": "off"}),
         FALLBACK_OFF: ("WARN", {}), RUNNER: ("INFO", {}), NO_ANCHORS: ("WARN", {})}),
}


def fields_of(line, text):
    rest = line.split(text, 1)[1]
    return dict(re.findall(r'(\w+)=("[^"]*"|\S+)', rest))


@pytest.mark.parametrize("case", CASES)
def test_outbound_start_up_lines(mirvakd, tmp_path, case):
    settings, expected = CASES[case]
    env = {k: v for k, v in settings.items() if k != "no_anchors"}
    env["MIRVAK_LOG"] = "debug"
    if settings.get("no_anchors"):
        empty = tmp_path / "roots"
        empty.mkdir()
        (empty / "none.pem").write_text("")
        env.update({"SSL_CERT_FILE": str(empty / "none.pem"), "SSL_CERT_DIR": str(empty)})
    d = mirvakd.start(env)
    for text in ALL:
        lines = d.lines_with(text)
        if text not in expected:
            assert not lines, (text, lines)
            continue
        level, fields = expected[text]
        assert len(lines) == 1, (text, lines)
        (line,) = lines
        assert f" {level} mirvak_mta" in line or f" {level} mirvakd:" in line, line
        got = {k: v.strip('"') for k, v in fields_of(line, text).items()}
        assert got == fields, line
    # The runner is announced before the transport is built.
    if RESOLVERS in expected:
        assert d.log.index(RUNNER) < d.log.index(RESOLVERS)
    assert d.stop() == 0
