"""The example backend with FastAPI: `python -m app.runtime start --mode
packaged` serves app.service:app with uvicorn under the launcher's
contract. The runner runs the guard before FastAPI is imported."""
from quorvane_backend_sidecar import runner

if __name__ == "__main__":
    runner.run("app.service:app")
