#!/usr/bin/env python3
"""Drives the remote's page in headless Chromium as a person on a phone or a desktop would:
picks the target and an album, presses play, and checks what the page then shows against
what the host reports (title, an advancing position, next, seek, pause). Also checks that no
control lies outside the viewport at 360 and 1280 px and keeps a screenshot of each.

Two plays: the first runs the album through untouched (the test compares the target's file
with the album bit for bit); the second uses next, seek, pause and play, then stop.
Exits 0 when every step held; prints the failed step otherwise."""
import argparse
import json
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT = 60  # seconds; the programs run with sanitizers on two busy cores


def browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = '/usr/bin/chromium'
    for flag in ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
                 '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
                 f'--user-data-dir={profile}', '--window-size=1280,900']:
        opts.add_argument(flag)
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=opts)


class Page:
    def __init__(self, driver):
        self.d = driver

    def until(self, what, fn, timeout=WAIT):
        try:
            # The views redraw from the event stream: an element read a moment ago may be gone.
            return WebDriverWait(self.d, timeout, poll_frequency=0.1,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(
                lambda d: fn())
        except Exception as e:
            raise AssertionError(f'{what}: not within {timeout} s ({self.describe()})') from e

    def text(self, id_):
        return self.d.find_element(By.ID, id_).text

    def attr(self, id_, name):
        return self.d.find_element(By.ID, id_).get_attribute(name)

    def position(self):
        return int(self.attr('position', 'value') or 0)

    def describe(self):
        try:
            return (f"title={self.text('now-title')!r} detail={self.text('now-detail')!r} "
                    f"time={self.text('time')!r} button={self.attr('playpause', 'aria-label')!r} "
                    f"error={self.text('error')!r}")
        except WebDriverException:
            return 'page gone'

    def click(self, id_):
        self.until(f'{id_} enabled', lambda: self.d.find_element(By.ID, id_).is_enabled())
        element = self.d.find_element(By.ID, id_)
        self.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
        element.click()

    def choose_target(self, name):
        def pick():
            select = Select(self.d.find_element(By.ID, 'target'))
            for option in select.options:
                if name in option.text:
                    if not option.is_selected():
                        select.select_by_value(option.get_attribute('value'))
                    return True
            # Not listed yet: ask the host to search again now and then.
            if int(time.time()) % 5 == 0:
                self.d.find_element(By.ID, 'find-targets').click()
                time.sleep(1)
            return False
        self.until(f'target {name} listed', pick)
        self.until('target chosen', lambda: name in Select(
            self.d.find_element(By.ID, 'target')).first_selected_option.text)

    def open_album(self, title):
        button = self.until(f'album {title} in the grid', lambda: next(
            (b for b in self.d.find_elements(By.CSS_SELECTOR, '#albums button')
             if b.get_attribute('aria-label').startswith(title)), None))
        button.click()
        self.until('album view', lambda: self.d.find_element(By.ID, 'album-view').is_displayed())

    def advancing(self, what):
        first = self.until(f'{what}: a position', lambda: self.position() if self.attr(
            'playpause', 'aria-label') == 'Pause' else None)
        self.until(f'{what}: the position advances', lambda: self.position() > first)

    def layout(self, name, shots):
        info = self.d.execute_script('''
            const w = document.documentElement.clientWidth;
            const bad = [];
            for (const e of document.querySelectorAll('button, input, select')) {
              const r = e.getBoundingClientRect();
              if (r.width === 0 && r.height === 0) continue;  // hidden
              if (r.left < -0.5 || r.right > w + 0.5) bad.push(e.id || e.textContent.trim());
              const label = e.labels && e.labels.length ? e.labels[0].textContent
                          : e.getAttribute('aria-label') || e.textContent;
              if (!label.trim()) bad.push('unlabelled ' + (e.id || e.tagName));
            }
            return {bad, width: w, scroll: document.documentElement.scrollWidth};''')
        self.d.save_screenshot(f'{shots}/remote-{name}.png')
        if info['bad'] or info['scroll'] > info['width']:
            raise AssertionError(f'layout at {name}: {json.dumps(info)}')

    def set_phone(self, on):
        if on:
            self.d.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
                'width': 360, 'height': 780, 'deviceScaleFactor': 2, 'mobile': True})
            self.d.execute_cdp_cmd('Emulation.setTouchEmulationEnabled', {'enabled': True})
        else:
            self.d.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})
            self.d.execute_cdp_cmd('Emulation.setTouchEmulationEnabled', {'enabled': False})
        time.sleep(0.3)


def run(a):
    with tempfile.TemporaryDirectory() as profile:
        d = browser(profile)
        try:
            page = Page(d)
            d.get(a.url)
            page.choose_target(a.target)
            page.open_album(a.album)

            # 1: the whole album, untouched.
            page.click('play-album')
            page.until('first title', lambda: page.text('now-title') == a.first)
            page.advancing('first play')
            page.layout('1280', a.shots)
            page.set_phone(True)
            page.layout('360', a.shots)
            page.set_phone(False)
            page.until('the first stream ends', lambda: page.attr(
                'playpause', 'aria-label') == 'Play' and not d.find_element(
                By.ID, 'playpause').is_enabled(), timeout=WAIT * 2)
            print('browser: first play done', flush=True)

            # 2: the controls, on a phone.
            page.set_phone(True)
            first_track = d.find_element(By.CSS_SELECTOR, '#tracks li button')
            d.execute_script("arguments[0].scrollIntoView({block: 'center'})", first_track)
            first_track.click()
            page.until('first title again', lambda: page.text('now-title') == a.first)
            page.advancing('second play')
            page.click('next')
            page.until('next: track 2 reported', lambda: page.text('now-title') == a.second
                       and 'track 2' in page.text('now-detail'))
            page.until('track 2 under way', lambda: page.position() >= 2, timeout=WAIT)
            # Back to second 1. The range shows what it was set to at once, so the host's
            # report is read from the time text, which only the reports redraw (the host
            # pauses for a seek and resumes by itself 500 ms later).
            d.execute_script('''const p = document.getElementById('position');
                p.value = 1; p.dispatchEvent(new Event('change'));''')
            page.until('seek: position 1 reported', lambda: page.text('time').startswith(
                '0:01 ') and page.attr('playpause', 'aria-label') == 'Pause')
            page.click('playpause')  # pause
            page.until('pause reported', lambda: page.attr('playpause', 'aria-label') == 'Play')
            print(f'browser: paused: {page.describe()}', flush=True)
            time.sleep(1.5)
            held = page.position()
            time.sleep(1.5)
            if page.position() != held or page.attr('playpause', 'aria-label') != 'Play':
                raise AssertionError(f'the host played on while paused ({held} -> '
                                     f'{page.describe()})')
            page.click('playpause')  # play
            page.until('play reported', lambda: page.attr('playpause', 'aria-label') == 'Pause')
            page.click('stop')
            page.until('the second stream ends', lambda: not d.find_element(
                By.ID, 'playpause').is_enabled(), timeout=WAIT * 2)
            page.until('no error shown', lambda: page.text('error') == '', timeout=5)
            print('browser: second play done', flush=True)
        finally:
            d.quit()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--url', required=True)
    p.add_argument('--shots', required=True)
    p.add_argument('--album', required=True)
    p.add_argument('--first', required=True)
    p.add_argument('--second', required=True)
    p.add_argument('--target', required=True)
    a = p.parse_args()
    try:
        run(a)
    except AssertionError as e:
        print('FAILED', e, flush=True)
        return 1
    print('browser: every step held')
    return 0


if __name__ == '__main__':
    sys.exit(main())
