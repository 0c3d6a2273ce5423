@echo off
rem Installs velmora as the Windows service "velmora": started at boot, started again 5 seconds
rem after a fault exit or a crash, told of every stop and shutdown so that it blanks the panel,
rem and run as its own virtual account NT SERVICE\velmora, which may change only velmora's
rem working folder and its log folder. Run it as administrator, from where it lies beside
rem velmora.exe:
rem
rem   C:\ostrel\velmora\install-service.cmd
rem
rem The service runs velmora.exe in this folder, its working folder; the configuration, log and
rem sender folders are those of \ostrel on the same drive (README-Windows.txt). It is installed,
rem not started: sc start velmora.
setlocal
set "folder=%~dp0"
set "folder=%folder:~0,-1%"
set "program=%folder%\velmora.exe"
set "ostrel=%~d0\ostrel"
set failed=0

if not exist "%program%" (
    echo install-service: %program% is missing: copy velmora.exe beside this script first
    exit /b 1
)
sc create velmora binPath= "\"%program%\"" start= auto obj= "NT SERVICE\velmora" DisplayName= "velmora" >nul
if errorlevel 1 (
    echo install-service: sc create velmora failed: is the service installed already, or is this prompt not run as administrator?
    exit /b 1
)
call :step sc description velmora "LED queue display driver for the concrete plant"
rem Restarted 5 s after each fault, for ever (the last action repeats); the count starts again
rem after a day without one. The flag makes an exit with a status other than 0 a fault too, not
rem only a crash: an orderly stop exits with 0 and is not restarted.
call :step sc failure velmora reset= 86400 actions= restart/5000/restart/5000/restart/5000
call :step sc failureflag velmora 1
rem A shutdown waits this long (milliseconds) for the closing page; Windows' default is 10 s,
rem less than velmora's closing wait plus one sender run.
call :step reg add HKLM\SYSTEM\CurrentControlSet\Services\velmora /v PreshutdownTimeout /t REG_DWORD /d 30000 /f
rem The working folder: the quit file is removed there, and the sender stand-in keeps its panel
rem file there. The log folder: the log and its rotated files. The configuration and the
rem sender: read and run only.
call :step icacls "%folder%" /grant "NT SERVICE\velmora:(OI)(CI)M"
call :grant_if_there "%ostrel%\log" M
call :grant_if_there "%ostrel%\conf" RX
call :grant_if_there "%ostrel%\zentavo" RX
if %failed%==1 (
    echo install-service: the service velmora is installed, but the settings above failed
    exit /b 1
)
echo install-service: the service velmora is installed; start it with: sc start velmora
exit /b 0

:step
%* >nul
if errorlevel 1 (
    echo install-service: failed: %*
    set failed=1
)
exit /b 0

:grant_if_there
if not exist "%~1" (
    echo install-service: %~1 does not exist; run this script again once it does
    set failed=1
    exit /b 0
)
call :step icacls "%~1" /grant "NT SERVICE\velmora:(OI)(CI)%~2"
exit /b 0
