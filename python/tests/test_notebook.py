"""docs/tank.ipynb executed by Debian's nbconvert as a reader runs it: every cell runs, nothing reaches stderr, each
output is short, the figures are inline PNGs, the sweep's bar is in its cell's output; the file itself is kept
without outputs."""

import json
import os
import shutil
import subprocess
import sys

from conftest import module_path

NOTEBOOK = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "tank.ipynb")
# A short output: a few lines of text, a bounded table.
LONGEST_TEXT, LONGEST_HTML = 1_000, 8_000


def text(value):
    return "".join(value) if isinstance(value, list) else value


def test_the_notebook_is_kept_without_outputs():
    with open(NOTEBOOK, encoding="utf-8") as f:
        notebook = json.load(f)
    code = [c for c in notebook["cells"] if c["cell_type"] == "code"]
    assert code and all(c["outputs"] == [] and c["execution_count"] is None for c in code)
    assert notebook["metadata"]["kernelspec"]["name"] == "python3"


def test_the_notebook_runs_without_errors_or_stderr_and_renders_short(tmp_path):
    # The notebook's kernel "python3" is the interpreter the package is built for, whatever kernels this account
    # has; Jupyter's and IPython's own files go to the test's directory.
    kernel = tmp_path / "jupyter" / "kernels" / "python3"
    kernel.mkdir(parents=True)
    (kernel / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "Python 3", "language": "python"}))
    env = {**os.environ, "JUPYTER_PATH": str(tmp_path / "jupyter"), "JUPYTER_CONFIG_DIR": str(tmp_path / "config"),
           "JUPYTER_RUNTIME_DIR": str(tmp_path / "runtime"), "IPYTHONDIR": str(tmp_path / "ipython"),
           "VORSA_MODULE": module_path("dolvy_module"), "PYDEVD_DISABLE_FILE_VALIDATION": "1"}
    env.pop("MPLBACKEND", None)  # the kernel's own: inline PNGs
    # matplotlib's first import on a machine builds its font cache and says so on stderr: not the notebook's doing.
    subprocess.run([sys.executable, "-c", "import matplotlib.font_manager"], env=env, check=True, timeout=120,
                   capture_output=True)
    shutil.copy(NOTEBOOK, tmp_path / "tank.ipynb")
    r = subprocess.run([sys.executable, "-m", "nbconvert", "--to", "notebook", "--execute", "tank.ipynb",
                        "--output-dir", "out", "--ExecutePreprocessor.timeout=120"],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=280)
    assert r.returncode == 0, r.stderr[-4000:]
    executed = tmp_path / "out" / "tank.ipynb"
    assert executed.stat().st_size < 1_000_000
    with open(executed, encoding="utf-8") as f:
        cells = [c for c in json.load(f)["cells"] if c["cell_type"] == "code"]
    figures, bars = 0, []
    for number, cell in enumerate(cells, 1):
        for out in cell["outputs"]:
            where = f"code cell {number}: {out}"[:2000]
            assert out["output_type"] in ("stream", "display_data", "execute_result"), where
            if out["output_type"] == "stream":
                assert out["name"] == "stdout", where  # no warning, no stderr
                assert len(text(out["text"])) <= LONGEST_TEXT, where
                bars += [line for line in text(out["text"]).split("\n") if line.startswith("vorsa.sweep: ")]
                continue
            data = out["data"]
            assert len(text(data.get("text/plain", ""))) <= LONGEST_TEXT, where
            assert len(text(data.get("text/html", ""))) <= LONGEST_HTML, where
            figures += "image/png" in data
    assert figures == 3
    # The sweep's bar, in the cell's output rather than on stderr, at its end.
    assert len(bars) == 1 and "100%|" in bars[0] and " 75/75 [" in bars[0] and "sim/s]" in bars[0], bars
