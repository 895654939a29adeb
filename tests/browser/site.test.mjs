// The demo site as a visitor meets it: served by lighttpd, Apache, nginx and Caddy,
// looked at in headless Chromium, then loaded by many clients at once; and the
// gallery of digit styles, on lighttpd.
//
//   BUILD_DIR=build/test node --test tests/browser/
import { strict as assert } from "node:assert";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const build = path.resolve(repo, process.env.BUILD_DIR ?? "build/test");
const demoDir = /DEMO_DIR='([^']*)'/.exec(readFileSync(path.join(build, "demo.env"), "utf8"))[1];
const counterFile = path.join(demoDir, "var", "Counter.Txt");

const element = /<IMG SRC="\/Images\/Count-GIFs\/([0-9-])\.Gif" BORDER="0">/g;
// Caddy's page closes the comment its include sits in just before the
// fragment and opens an empty one just after it.
const fragment =
  /<p class="counter" id="counter">(?:<!---->)?((?:<IMG SRC="\/Images\/Count-GIFs\/[0-9-]\.Gif" BORDER="0">)+)(?:<!---->)?<\/p>/;

// The count a page shows, read from its counter fragment; fails the test if
// the fragment is not a well-formed row of digit elements.
function shownCount(html) {
  const match = fragment.exec(html);
  assert.ok(match, `no well-formed counter fragment in:\n${html}`);
  return Number([...match[1].matchAll(element)].map((m) => m[1]).join(""));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Asks for a picture, not the page: even a HEAD request for the page counts.
async function waitForServer(url, server) {
  for (let i = 0; i < 100; i++) {
    if (server.exitCode !== null) throw new Error(`the server exited with ${server.exitCode}`);
    try {
      await fetch(`${url}Images/Count-GIFs/0.Gif`);
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error(`no answer from ${url}`);
}

// One GET on a connection of its own, read to the end: its status and time.
function getOnNewConnection(address) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    http.get(address, { agent: false }, (response) => {
      response.resume();
      response.on("end", () => resolve({ status: response.statusCode, ms: performance.now() - started }));
    }).on("error", reject);
  });
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("which", [name], { encoding: "utf8" }).trim();
    } catch {}
  }
  throw new Error("no chromium on PATH (set CHROMIUM to its path)");
}

// The gallery's sets and the size that each picture of a set must have.
const gallerySets = {
  amber: [24, 40], "amber-2x": [48, 80],
  led: [24, 36], "led-2x": [48, 72],
  odometer: [24, 40], "odometer-2x": [48, 80],
  sans: [24, 40], "sans-2x": [48, 80],
  pixel: [10, 14], "pixel-2x": [20, 28],
};
const pictureNames = ["0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "-"];

// lighttpd-one-process is the lighttpd example without server.max-worker,
// measured beside it.
for (const serverName of ["lighttpd", "lighttpd-one-process", "apache", "nginx", "caddy"]) {
  describe(`the demo site on ${serverName}`, { concurrency: false }, () => {
    let server;
    let url;
    let log = "";

    before(async () => {
      rmSync(counterFile, { force: true });
      const port = await freePort();
      url = `http://127.0.0.1:${port}/`;
      // In a process group of its own: Apache, stopping, signals
      // its whole group, which would otherwise take the test runner with it.
      server = spawn("bash", [path.join(repo, "demo/serve.sh"), build, serverName, String(port)], {
        stdio: ["ignore", "pipe", "pipe"],
        detached: true,
      });
      server.stdout.on("data", (d) => (log += d));
      server.stderr.on("data", (d) => (log += d));
      await waitForServer(url, server);
    });

    after(async () => {
      if (!server || server.exitCode !== null) return;
      // Stops on SIGINT (Ctrl-C) within a few seconds, as the demo promises.
      const exited = new Promise((resolve) => server.once("exit", resolve));
      server.kill("SIGINT");
      const stopped = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 10000))]);
      if (!stopped) server.kill("SIGKILL");
      assert.ok(stopped, `${serverName} did not stop on SIGINT:\n${log}`);
    });

    test("a browser sees 1, then 2 on reload, with every digit picture decoded", async () => {
      const browser = await chromium.launch({
        executablePath: chromiumPath(),
        args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync"],
      });
      try {
        const page = await browser.newPage({ viewport: { width: 640, height: 360 } });
        const pictureTypes = [];
        page.on("response", (r) => {
          if (r.url().includes("/Images/Count-GIFs/")) pictureTypes.push(r.headers()["content-type"]);
        });
        const digits = async () => {
          const images = await page.$$eval("#counter img", (all) =>
            all.map((i) => ({ src: i.getAttribute("src"), complete: i.complete, width: i.naturalWidth })));
          for (const image of images) {
            assert.ok(image.complete && image.width > 0, `picture not loaded: ${image.src}`);
          }
          return images.map((i) => /\/([0-9-])\.Gif$/.exec(i.src)[1]).join("");
        };

        const first = await page.goto(url, { waitUntil: "load" });
        assert.equal(first.status(), 200);
        assert.match(first.headers()["cache-control"] ?? "", /no-store/, "the page must not be cached");
        assert.equal(await digits(), "1");

        await page.reload({ waitUntil: "load" });
        assert.equal(await digits(), "2");
        await page.screenshot({ path: path.join(build, `demo-${serverName}-2.png`) });

        assert.ok(pictureTypes.length > 0, "no picture was requested");
        for (const type of pictureTypes) assert.equal(type, "image/gif");
        assert.equal(readFileSync(counterFile, "utf8"), "3");
      } finally {
        await browser.close();
      }
    });

    test("200 requests, 20 at a time, each count once (three rounds, timed for the README)", async () => {
      const total = 200;
      const width = 20;
      const rates = [];
      for (let round = 0; round < 3; round++) {
        rmSync(counterFile, { force: true });
        const seen = [];
        let next = 0;
        const started = performance.now();
        const client = async () => {
          while (next < total) {
            next++;
            const response = await fetch(url);
            assert.equal(response.status, 200);
            seen.push(shownCount(await response.text()));
          }
        };
        await Promise.all(Array.from({ length: width }, client));
        rates.push(total / ((performance.now() - started) / 1000));
        assert.equal(seen.length, total);
        assert.deepEqual([...seen].sort((a, b) => a - b), Array.from({ length: total }, (_, i) => i + 1),
                         "every request must show its own number");
        assert.equal(readFileSync(counterFile, "utf8"), String(total + 1));
      }
      rates.sort((a, b) => a - b);
      console.log(`# ${serverName}: ${total} requests, ${width} at a time: ` +
                  `${rates.map((r) => r.toFixed(0)).join(", ")} per second (three rounds)`);
    });

    test("a hit that waits on the lock holds up what else? (figures for the README)", async () => {
      const before = Number(readFileSync(counterFile, "utf8"));
      // Another process holds the counter's directory lock for 1.5 s, as a
      // slow disk would hold a hit: the page's hit waits for it meanwhile.
      const holder = spawn("flock", ["--no-fork", path.dirname(counterFile), "sh", "-c", "echo held; exec sleep 1.5"],
                           { stdio: ["ignore", "pipe", "inherit"] });
      await new Promise((resolve) => holder.stdout.once("data", resolve));
      const started = performance.now();
      const page = fetch(url).then(async (r) => ({ html: await r.text(), ms: performance.now() - started }));
      await new Promise((r) => setTimeout(r, 100));
      // Meanwhile, pictures: 8 on connections of their own, as a new visitor
      // opens them, and 20 on the connections that the load test left open,
      // as visitors who came before go on.
      const picture = `${url}Images/Count-GIFs/0.Gif`;
      const [fresh, kept] = await Promise.all([
        Promise.all(Array.from({ length: 8 }, () => getOnNewConnection(picture))),
        Promise.all(Array.from({ length: 20 }, async () => {
          const t = performance.now();
          const r = await fetch(picture);
          await r.arrayBuffer();
          return { status: r.status, ms: performance.now() - t };
        })),
      ]);
      const { html, ms } = await page;
      await new Promise((resolve) => (holder.exitCode !== null ? resolve() : holder.once("exit", resolve)));
      const slowest = (all) => Math.max(...all.map((p) => p.ms)).toFixed(0);
      console.log(`# ${serverName}: a hit held 1.5 s by the lock: the page took ${(ms / 1000).toFixed(2)} s; ` +
                  `pictures meanwhile took at most ${slowest(fresh)} ms on new connections, ` +
                  `${slowest(kept)} ms on connections already open`);
      for (const p of [...fresh, ...kept]) assert.equal(p.status, 200);
      assert.equal(shownCount(html), before);
      assert.equal(readFileSync(counterFile, "utf8"), String(before + 1));
    });

    if (serverName === "apache") {
      test("#exec cgi counts through the CGI form, which a visitor cannot fetch", async () => {
        const before = Number(readFileSync(counterFile, "utf8"));
        const page = await fetch(`${url}cgi.shtml`);
        assert.equal(page.status, 200);
        assert.match(page.headers.get("cache-control") ?? "", /no-store/);
        assert.equal(shownCount(await page.text()), before);
        const direct = await fetch(`${url}cgi-bin/hit-counter-cgi`);
        assert.equal(direct.status, 403);
        assert.equal(readFileSync(counterFile, "utf8"), String(before + 1));
      });
    }

    if (serverName === "nginx" || serverName === "caddy") {
      test("the counter's own URL is refused, and counts nothing", async () => {
        const before = readFileSync(counterFile, "utf8");
        // Caddy marks its includes with this header, which a visitor may
        // send too: it must not open the door.
        for (const headers of [{}, { "Caddy-Templates-Include": "1" }]) {
          const response = await fetch(`${url}hit-counter`, { headers });
          assert.equal(response.status, 404);
        }
        assert.equal(readFileSync(counterFile, "utf8"), before);
      });
    }

    if (serverName !== "lighttpd-one-process") {
      test("a static page's <img> shows the count at the pictures' width, as the fragment's row does, one more a load", async () => {
        const count = () => Number(readFileSync(counterFile, "utf8"));
        // (No counter file yet when this test runs alone: a hit makes it.)
        if (!existsSync(counterFile)) await (await fetch(url)).text();
        // A HEAD request counts nothing, for the picture or for either page.
        const unheaded = count();
        for (const address of [`${url}hit-counter.svg`, `${url}image.html`, url]) {
          const response = await fetch(address, { method: "HEAD" });
          assert.equal(response.status, 200, address);
        }
        assert.equal(count(), unheaded, "a HEAD request counted");

        const browser = await chromium.launch({ executablePath: chromiumPath(), args: ["--disable-gpu"] });
        try {
          const page = await browser.newPage({ viewport: { width: 640, height: 360 } });
          const pictureAnswers = [];
          page.on("response", (r) => {
            if (r.url().endsWith("/hit-counter.svg")) pictureAnswers.push([r.status(), r.headers()["content-type"]]);
          });
          // The box of the pictures in #counter, and what they are.
          const pictures = () => page.$$eval("#counter img", (all) => all.map((i) => {
            const box = i.getBoundingClientRect();
            return { src: i.getAttribute("src"), complete: i.complete, naturalWidth: i.naturalWidth,
                     naturalHeight: i.naturalHeight, x: box.x, y: box.y, width: box.width, height: box.height };
          }));
          const around = (all) => {
            const x = Math.min(...all.map((p) => p.x));
            const y = Math.min(...all.map((p) => p.y));
            return { x, y, width: Math.max(...all.map((p) => p.x + p.width)) - x,
                     height: Math.max(...all.map((p) => p.y + p.height)) - y };
          };

          const before = count();
          await page.goto(`${url}image.html`, { waitUntil: "load" });
          assert.equal(count(), before + 1, "the first load of the static page did not count one");
          await page.reload({ waitUntil: "load" });
          assert.equal(count(), before + 2, "the reload of the static page did not count one");
          const shown = String(before + 1);
          const [image] = await pictures();
          assert.ok(image.complete && image.naturalWidth > 0, `the picture did not load: ${JSON.stringify(image)}`);
          const imageShot = await page.screenshot({ clip: around([image]) });
          await page.screenshot({ path: path.join(build, `demo-${serverName}-image.png`) });
          assert.deepEqual(pictureAnswers, [[200, "image/svg+xml"], [200, "image/svg+xml"]]);

          // The fragment's page with the same count.
          writeFileSync(counterFile, shown);
          await page.goto(url, { waitUntil: "load" });
          const row = await pictures();
          assert.equal(row.map((p) => /\/([0-9-])\.Gif$/.exec(p.src)[1]).join(""), shown);
          for (const p of row) assert.ok(p.complete && p.naturalWidth > 0, `picture not loaded: ${p.src}`);
          const width = row.reduce((sum, p) => sum + p.naturalWidth, 0);
          const height = Math.max(...row.map((p) => p.naturalHeight));
          assert.deepEqual([image.naturalWidth, image.naturalHeight], [width, height], "the picture's own size");
          assert.deepEqual([image.width, image.height], [width, height], "the picture's drawn size");
          assert.deepEqual(around(row), around([image]), "the row and the picture lie apart");
          const rowShot = await page.screenshot({ clip: around(row) });
          if (!rowShot.equals(imageShot)) {
            writeFileSync(path.join(build, `demo-${serverName}-image-clip.png`), imageShot);
            writeFileSync(path.join(build, `demo-${serverName}-row-clip.png`), rowShot);
          }
          assert.ok(rowShot.equals(imageShot), `${serverName}: the picture's pixels differ from the row's ` +
                    `(demo-${serverName}-image-clip.png, demo-${serverName}-row-clip.png in the build)`);
          assert.equal(count(), before + 2);
        } finally {
          await browser.close();
        }
      });
    }

    if (serverName === "lighttpd") {
      test("the gallery shows every set at its natural size, on a light and a dark panel, and counts nothing", async () => {
        // (No counter file yet when this test runs alone.)
        const count = () => (existsSync(counterFile) ? readFileSync(counterFile, "utf8") : "no file");
        const before = count();
        const browser = await chromium.launch({ executablePath: chromiumPath(), args: ["--disable-gpu"] });
        try {
          const page = await browser.newPage({ viewport: { width: 1180, height: 600 } });
          const responses = [];
          page.on("response", (r) => {
            if (r.url().includes("/styles/")) responses.push({ url: r.url(), status: r.status(), type: r.headers()["content-type"] });
          });
          const answer = await page.goto(`${url}gallery.html`, { waitUntil: "load" });
          assert.equal(answer.status(), 200);
          const images = await page.$$eval("img", (all) => all.map((i) => ({
            src: i.getAttribute("src"), complete: i.complete, width: i.naturalWidth, height: i.naturalHeight,
            panel: i.closest(".panel")?.classList.contains("dark") ? "dark" : "light",
          })));
          const seen = new Map();
          for (const image of images) {
            const match = /^\/styles\/([a-z0-9-]+)\/([0-9-])\.Gif$/.exec(image.src);
            assert.ok(match, `a picture from outside the styles: ${image.src}`);
            const [, set, name] = match;
            assert.ok(set in gallerySets, `a set the gallery should not have: ${set}`);
            assert.ok(image.complete, `not loaded: ${image.src}`);
            assert.deepEqual([image.width, image.height], gallerySets[set], `natural size of ${image.src}`);
            const key = `${set} ${image.panel}`;
            seen.set(key, [...(seen.get(key) ?? []), name]);
          }
          for (const set of Object.keys(gallerySets)) {
            for (const panel of ["light", "dark"]) {
              assert.deepEqual(seen.get(`${set} ${panel}`), pictureNames, `${set} on the ${panel} panel`);
            }
          }
          assert.equal(new Set(responses.map((r) => r.url)).size,
                       Object.keys(gallerySets).length * pictureNames.length, "pictures answered");
          for (const r of responses) {
            assert.equal(r.status, 200, r.url);
            assert.equal(r.type, "image/gif", r.url);
          }
          // The README's picture of it (docs/gallery.png is a copy).
          await page.screenshot({ path: path.join(build, "gallery.png"), fullPage: true });
          assert.equal(count(), before, "the gallery counted a hit");
        } finally {
          await browser.close();
        }
      });
    }

    test("a page showing several digits, for the screenshot", async () => {
      const browser = await chromium.launch({ executablePath: chromiumPath(), args: ["--disable-gpu"] });
      try {
        const page = await browser.newPage({ viewport: { width: 640, height: 360 } });
        const expected = readFileSync(counterFile, "utf8");
        await page.goto(url, { waitUntil: "load" });
        const shown = await page.$$eval("#counter img", (all) =>
          all.every((i) => i.complete && i.naturalWidth > 0) ? all.map((i) => i.getAttribute("src")).join(" ") : "");
        assert.equal(shown.replace(/\/Images\/Count-GIFs\/|\.Gif| /g, ""), expected);
        await page.screenshot({ path: path.join(build, `demo-${serverName}.png`) });
        assert.ok(existsSync(path.join(build, `demo-${serverName}.png`)));
      } finally {
        await browser.close();
      }
    });
  });
}
