@echo off
setlocal
rem Imports again without doubling any score: the scores not yet in Velune go in, the rows that
rem an earlier import put in more often than Pelta recorded them go, and a backup of the database
rem is made first. The dialogs ask for the two paths as usual.
rem Runs the pelta2velune.exe beside this file, from this file's folder, whatever the folder is
rem called and on whatever drive (pushd also reaches a network folder). No code page is set: the
rem program writes to the console in UTF-16. A copy of this file elsewhere finds no program: it
rem says so and waits, so that its window does not close at once.
if not exist "%~dp0pelta2velune.exe" goto not_beside
pushd "%~dp0"
"%~dp0pelta2velune.exe" --skip-existing --remove-duplicates --backup --wait-on-failure
set status=%ERRORLEVEL%
popd
exit /b %status%

:not_beside
echo pelta2velune.exe is not beside this file, in %~dp0
echo Start this file in the folder you unpacked, beside the program: a shortcut to it works
echo anywhere, a copy does not.
echo.
pause
exit /b 127
