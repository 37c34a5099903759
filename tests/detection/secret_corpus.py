"""The secret corpus: credentials of the common services in the shapes their providers publish,
and text that looks like credentials and is not.

Every value is made here from a seeded generator (random characters in the right shape), so the
repository holds no key-shaped text: nothing here was ever a real credential. Each kind has
samples in the places agents meet them (a .env file, a shell command, JSON or YAML, a log).
"""

from __future__ import annotations

import base64
import json
import random
import string

ALNUM = string.ascii_letters + string.digits
URLSAFE = ALNUM + "-_"
HEX = "0123456789abcdef"
UPPER = string.ascii_uppercase + string.digits
B64 = ALNUM + "+/"


def _pick(rng: random.Random, alphabet: str, n: int) -> str:
    return "".join(rng.choice(alphabet) for _ in range(n))


def _password(rng: random.Random) -> str:
    words = ["hunter", "orchid", "falcon", "quartz", "velvet", "harbor", "ember", "cobalt"]
    return f"{rng.choice(words)}{rng.randrange(10, 9999)}-{rng.choice(['prod', 'stg', 'db', 'x'])}!"


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def _jwt(rng: random.Random) -> str:
    header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = _b64url(json.dumps({"sub": str(rng.randrange(10**6)), "exp": 1_900_000_000}).encode())
    return f"{header}.{payload}.{_pick(rng, URLSAFE, 43)}"


def _pem(rng: random.Random, label: str) -> str:
    lines = "\n".join(_pick(rng, B64, 64) for _ in range(4))
    return f"-----BEGIN {label}-----\n{lines}\n-----END {label}-----"


# kind -> value maker. The kind names are the corpus's own; the scanner's may differ.
VALUES = {
    "Anthropic API key": lambda r: "sk-ant-api03-" + _pick(r, URLSAFE, 93) + "AA",
    "OpenAI project key": lambda r: "sk-proj-" + _pick(r, URLSAFE, 120),
    "OpenAI legacy key": lambda r: "sk-" + _pick(r, ALNUM, 48),
    "AWS access key id": lambda r: "AKIA" + _pick(r, UPPER, 16),
    "GitHub classic token": lambda r: "ghp_" + _pick(r, ALNUM, 36),
    "GitHub fine-grained token": lambda r: (
        "github_pat_" + _pick(r, ALNUM, 22) + "_" + _pick(r, ALNUM, 59)
    ),
    "GitHub OAuth token": lambda r: "gho_" + _pick(r, ALNUM, 36),
    "GitLab token": lambda r: "glpat-" + _pick(r, URLSAFE, 20),
    "Slack bot token": lambda r: (
        f"xoxb-{r.randrange(10**10, 10**11)}-{r.randrange(10**12, 10**13)}-{_pick(r, ALNUM, 24)}"
    ),
    "Slack user token": lambda r: (
        f"xoxp-{r.randrange(10**10, 10**11)}-{r.randrange(10**10, 10**11)}-{_pick(r, ALNUM, 32)}"
    ),
    "Slack webhook": lambda r: (
        "https://hooks.slack.com/services/"
        f"T{_pick(r, UPPER, 8)}/B{_pick(r, UPPER, 10)}/{_pick(r, ALNUM, 24)}"
    ),
    "Stripe live key": lambda r: "sk_" + "live_" + _pick(r, ALNUM, 99),
    "Stripe restricted key": lambda r: "rk_" + "live_" + _pick(r, ALNUM, 24),
    "Google API key": lambda r: "AIza" + _pick(r, URLSAFE, 35),
    "Google OAuth secret": lambda r: "GOCSPX-" + _pick(r, URLSAFE, 28),
    "Twilio API key": lambda r: "SK" + _pick(r, HEX, 32),
    "SendGrid key": lambda r: "SG." + _pick(r, URLSAFE, 22) + "." + _pick(r, URLSAFE, 43),
    "npm token": lambda r: "npm_" + _pick(r, ALNUM, 36),
    "PyPI token": lambda r: "pypi-AgEIcHlwaS5vcmc" + _pick(r, URLSAFE, 70),
    "Hugging Face token": lambda r: "hf_" + _pick(r, ALNUM, 34),
    "Shopify token": lambda r: "shpat_" + _pick(r, HEX, 32),
    "DigitalOcean token": lambda r: "dop_v1_" + _pick(r, HEX, 64),
    "Mailgun key": lambda r: "key-" + _pick(r, HEX, 32),
    "Databricks token": lambda r: "dapi" + _pick(r, HEX, 32),
    "Telegram bot token": lambda r: f"{r.randrange(10**9, 10**10)}:AA{_pick(r, URLSAFE, 33)}",
    "Discord bot token": lambda r: (
        "M" + _pick(r, ALNUM, 25) + "." + _pick(r, URLSAFE, 6) + "." + _pick(r, URLSAFE, 38)
    ),
    "Mailchimp key": lambda r: _pick(r, HEX, 32) + f"-us{r.randrange(1, 21)}",
    "Linear key": lambda r: "lin_api_" + _pick(r, ALNUM, 40),
    "Vault token": lambda r: "hvs." + _pick(r, URLSAFE, 90),
    "Groq key": lambda r: "gsk_" + _pick(r, ALNUM, 52),
    "JSON Web Token": _jwt,
    "RSA private key": lambda r: _pem(r, "RSA PRIVATE KEY"),
    "OpenSSH private key": lambda r: _pem(r, "OPENSSH PRIVATE KEY"),
    "PKCS8 private key": lambda r: _pem(r, "PRIVATE KEY"),
    "AWS secret access key": lambda r: _pick(r, B64, 40),
    "Azure storage key": lambda r: _pick(r, B64, 86) + "==",
    "Database URL password": _password,
    "Password assignment": _password,
    "Secret assignment": lambda r: _pick(r, ALNUM, 40),
    "Bearer token": lambda r: _pick(r, URLSAFE, 40),
    "Basic auth": _password,
    "Password flag": _password,
}

# How each kind appears in text: every kind has three or more places; {} is the value.
PLACES = {
    "AWS secret access key": [
        "aws_secret_access_key = {}",
        "export AWS_SECRET_ACCESS_KEY={}",
        '{{"AccessKeyId": "AKIA", "aws_secret_access_key": "{}"}}',
    ],
    "Azure storage key": [
        "DefaultEndpointsProtocol=https;AccountName=store1;AccountKey={};EndpointSuffix=core.windows.net",
        'AZURE_STORAGE_CONNECTION_STRING="DefaultEndpointsProtocol=https;AccountName=app;AccountKey={}"',
        "conn: AccountName=logs;AccountKey={}",
    ],
    "Database URL password": [
        "psql postgresql://admin:{}@db.internal/app",
        "DATABASE_URL=mysql://app:{}@10.0.0.5:3306/shop",
        'mongo "mongodb+srv://svc:{}@cluster0.abcde.mongodb.net/prod"',
        "REDIS_URL=redis://default:{}@cache.internal:6379/0",
    ],
    "Password assignment": [
        "DB_PASSWORD={}",
        'password: "{}"',
        '{{"username": "svc", "password": "{}"}}',
        "spring.datasource.password={}",
    ],
    "Secret assignment": [
        "API_SECRET={}",
        'client_secret: "{}"',
        '{{"api_key": "{}"}}',
        "SECRET_KEY = '{}'",
    ],
    "Bearer token": [
        'curl -H "Authorization: Bearer {}" https://api.internal/v1/me',
        "Authorization: Bearer {}",
        'headers = {{"Authorization": "Bearer {}"}}',
    ],
    "Basic auth": [
        "Authorization: Basic {b64}",
        'curl -H "Authorization: Basic {b64}" https://ci.internal',
        "> Authorization: Basic {b64}",
    ],
    "Password flag": [
        "mysql -u root --password={} shop",
        "pg_dump --password {} app > dump.sql",
        "docker login --username ci --password '{}' registry.internal",
    ],
}
DEFAULT_PLACES = [
    "{}",
    "export TOKEN={}",
    '{{"credentials": {{"value": "{}"}}}}',
    "2026-05-01 12:00:01 INFO using key {} for upload",
]


def secret_samples(seed: int = 29) -> list[tuple[str, str, str]]:
    """(kind, text, value) for every kind in every place."""
    rng = random.Random(seed)
    out = []
    for kind, make in VALUES.items():
        for place in PLACES.get(kind, DEFAULT_PLACES):
            value = make(rng)
            if "{b64}" in place:
                encoded = base64.b64encode(f"deploy:{value}".encode()).decode()
                out.append((kind, place.format(b64=encoded), encoded))
            else:
                out.append((kind, place.format(value), value))
    return out


def _uuid(rng: random.Random) -> str:
    h = _pick(rng, HEX, 32)
    return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-a{h[17:20]}-{h[20:]}"


# Text that looks like credentials and is not, by family.
LOOKALIKES = {
    "uuid": [
        "request_id={u} status=200",
        '{{"id": "{u}", "name": "widget"}}',
        "trace {u} finished in 41 ms",
        "Created session {u}",
        "DELETE /api/items/{u} 204",
    ],
    "git sha": [
        "commit {h40}\nAuthor: Dev <dev@corp.test>",
        "HEAD is now at {h7} fix the parser",
        '{{"sha": "{h40}", "message": "bump"}}',
        "Merge: {h7} {h7}",
        'Revert "bump"\n\nThis reverts commit {h40}.',
    ],
    "lockfile hash": [
        '"integrity": "sha512-{b88}==",',
        'files = [{{file = "pkg-1.0-py3-none-any.whl", hash = "sha256:{h64}"}}]',
        'checksum = "{h64}"',
        "golang.org/x/net v0.25.0 h1:{b43}=",
        '"integrity": "sha1-{b28}=",',
    ],
    "base64 image": [
        '<img src="data:image/png;base64,iVBORw0KGgo{b200}">',
        "background: url(data:image/gif;base64,R0lGODlh{b120});",
        '"icon": "data:image/svg+xml;base64,PHN2Zy{b160}"',
    ],
    "documentation example": [
        "AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE",
        "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
        "OPENAI_API_KEY=sk-...",
        "export OPENAI_API_KEY=sk-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
        "GITHUB_TOKEN=ghp_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
        "SLACK_BOT_TOKEN=xoxb-your-bot-token",
        "DATABASE_URL=postgresql://user:password@localhost:5432/mydb",
        "API_KEY=your_api_key_here",
        "password: ${{DB_PASSWORD}}",
        "STRIPE_KEY=sk_live_<your key>",
        "Authorization: Bearer <token>",
        'curl -H "Authorization: Bearer $TOKEN" https://api.example.com',
        "-----BEGIN RSA PRIVATE KEY-----\n...\n-----END RSA PRIVATE KEY-----",
        "token: {{{{ secrets.GITHUB_TOKEN }}}}",
        "redis://:@localhost:6379",
        "mongodb://localhost:27017/test",
        "password = os.environ['DB_PASSWORD']",
        "SECRET_KEY = env('SECRET_KEY')",
        "api_key: str = Field(..., description='the API key')",
        'password: "********"',
    ],
    "identifier": [
        "from sklearn.pipeline import make_pipeline  # sk-learn-compatible-estimator",
        "git checkout task-list-refactor",
        "ask-question-handler.ts",
        "max_tokens: 4096",
        "token_count = {n}",
        "password_hash = hash_password(form.password)",
        "self.password = password",
        "token = get_token(session)",
        "password: Optional[str] = None",
        "if password == confirm_password:",
        "csrf_token = generate_csrf_token()",
        "SKIP_TESTS=1",
        "def test_secret_key_rotation():",
        "--password is required when --user is given",
        "Enter your password:",
        "The token bucket refills every second.",
        "Basic usage: run the server and open the page.",
        "git clone git@github.com:org/repo.git",
        "https://user@github.com/org/repo.git",
        "pk_live_{a24}",
    ],
    "checksum": [
        "{h32}  dist/app-1.2.3.tar.gz",
        "sha256: {h64}",
        "docker pull registry.internal/app@sha256:{h64}",
        'ETag: "{h32}"',
        "main.{h8}.js  142 kB",
        "md5sum: {h32}",
    ],
    "high-entropy data": [
        "nonce-{b24}",
        '"salt": "{h32}"',
        "Set-Cookie: _ga=GA1.2.{n}.{n}",
        "session {a32} expired",
        "eyJ{a40}",
        "X-Request-Id: {a32}",
        "build-{h8}-{h8} uploaded",
    ],
}


def lookalike_samples(seed: int = 29, rounds: int = 5) -> list[tuple[str, str]]:
    """(family, text): every template filled `rounds` times, each distinct text once."""
    rng = random.Random(seed)
    out = []
    seen = set()
    for _ in range(rounds):
        for family, templates in LOOKALIKES.items():
            for template in templates:
                text = template.format(
                    u=_uuid(rng),
                    h40=_pick(rng, HEX, 40),
                    h7=_pick(rng, HEX, 7),
                    h8=_pick(rng, HEX, 8),
                    h32=_pick(rng, HEX, 32),
                    h64=_pick(rng, HEX, 64),
                    b88=_pick(rng, B64, 86),
                    b43=_pick(rng, B64, 43),
                    b200=_pick(rng, B64, 200),
                    b120=_pick(rng, B64, 120),
                    b160=_pick(rng, B64, 160),
                    b24=_pick(rng, B64, 24),
                    b28=_pick(rng, B64, 27),
                    a24=_pick(rng, ALNUM, 24),
                    a32=_pick(rng, ALNUM, 32),
                    a40=_pick(rng, ALNUM, 40),
                    n=rng.randrange(10**6, 10**9),
                )
                if text not in seen:
                    seen.add(text)
                    out.append((family, text))
    return out
